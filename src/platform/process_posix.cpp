#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.hpp"

extern char** environ;

namespace kesta::platform {
namespace {

std::string os_error_text(int error) { return std::system_category().message(error); }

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

// A connector starts with its standard streams and nothing else: no socket
// of the server, no pipe of another connector, whatever thread made them.
int keep_only_standard_streams(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attributes) {
#if defined(__APPLE__)
  // Every descriptor not named by a file action is closed; standard error
  // is named here, standard input and output by their dup2 actions.
  if (int error = posix_spawn_file_actions_addinherit_np(&actions, STDERR_FILENO)) return error;
  return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_CLOEXEC_DEFAULT);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  (void)attributes;
  return posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#else
  // Without a close-from action: close every descriptor open now. One that
  // another thread opens meanwhile goes along unless it is close-on-exec,
  // as the pipe ends are.
  (void)attributes;
  DIR* directory = ::opendir("/dev/fd");
  if (directory == nullptr) return errno;
  int error = 0;
  while (dirent* entry = ::readdir(directory)) {
    int descriptor = std::atoi(entry->d_name);
    if (descriptor > STDERR_FILENO && descriptor != ::dirfd(directory) && error == 0) {
      error = posix_spawn_file_actions_addclose(&actions, descriptor);
    }
  }
  ::closedir(directory);
  return error;
#endif
}

}  // namespace

void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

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
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  int refused = keep_only_standard_streams(actions, attributes);

  std::vector<std::string> command = command_for(entry_file);
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int error = refused != 0 ? refused : ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail(os_error_text(error));

  ChildProcess child{std::exchange(input.write_end, -1), std::exchange(output.read_end, -1), pid};
  return child;
}

void release_process(ProcessHandle process) {
  std::thread([process] { ::waitpid(process, nullptr, 0); }).detach();
}

}  // namespace kesta::platform
