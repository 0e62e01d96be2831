#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.hpp"

extern char** environ;

namespace kesta::platform {
namespace {

std::string os_error_text(int error) { return std::system_category().message(error); }

// A write to a connector that has ended must fail with an error, not end the
// program through SIGPIPE.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::vector<std::string> command_for(const std::filesystem::path& entry_file) {
  std::string path = entry_file.string();
  std::string extension = entry_file.extension().string();
  if (extension == ".sh") return {"/bin/sh", path};
  if (extension == ".py") {
    std::error_code ignored;
    if (std::filesystem::exists("/usr/bin/python3", ignored)) return {"/usr/bin/python3", path};
    return {"python3", path};
  }
  return {path};
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

int open_pipe(Pipe& pipe) {
  std::array<int, 2> ends{};
  // Close-on-exec: one connector must never inherit another's pipe ends, or
  // releasing that other connector would not end its input.
#ifdef __linux__
  // Atomic, so a connector spawned meanwhile on another thread never sees them.
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return errno;
  pipe.read_end = ends[0];
  pipe.write_end = ends[1];
#else
  // Systems without pipe2 mark the ends just after creating them.
  if (::pipe(ends.data()) != 0) return errno;
  pipe.read_end = ends[0];
  pipe.write_end = ends[1];
  for (int end : ends) {
    if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0) return errno;
  }
#endif
  return 0;
}

}  // namespace

Result<ChildProcess> start_process(const std::filesystem::path& entry_file) {
  ignore_broken_pipes();
  Pipe input;
  Pipe output;
  if (int error = open_pipe(input)) return fail(os_error_text(error));
  if (int error = open_pipe(output)) return fail(os_error_text(error));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.read_end, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.write_end, STDOUT_FILENO);

  std::vector<std::string> command = command_for(entry_file);
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail(os_error_text(error));

  ChildProcess child{std::exchange(input.write_end, -1), std::exchange(output.read_end, -1), pid};
  return child;
}

void release_process(ProcessHandle process) {
  std::thread([process] { ::waitpid(process, nullptr, 0); }).detach();
}

}  // namespace kesta::platform

#endif
