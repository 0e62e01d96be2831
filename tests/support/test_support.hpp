#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asio.hpp"
#include "connector.hpp"
#include "io_thread.hpp"
#include "platform/filesystem.hpp"
#include "slide_app.hpp"
#include "support/test_platform.hpp"

// Fails the test at once when `result` holds an error, with the error's own
// text. `result` is read twice: give it a named Result, not a call.
#define ASSERT_OK(result) ASSERT_TRUE((result).has_value()) << (result).error().text

namespace kesta::testing {

// The scriptable connector built with the tests.
inline std::filesystem::path fake_connector_path() { return KESTA_FAKE_CONNECTOR; }

// Sets an environment variable for one test, restoring the old value after.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::string& value)
      : name_(std::move(name)), old_(get_environment(name_)) {
    set_environment(name_, value);
  }
  ScopedEnvironment(std::string name, const char* value) : ScopedEnvironment(std::move(name), std::string(value)) {}
  ScopedEnvironment(std::string name, const std::filesystem::path& value)
      : ScopedEnvironment(std::move(name), platform::path_text(value)) {}
  ~ScopedEnvironment() { set_environment(name_, old_); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Waits up to `limit` for `condition`; gives its last answer.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A fresh directory under the build's temporary area, removed afterwards.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    path_ = std::filesystem::temp_directory_path() /
            ("kesta-test-" + std::to_string(current_process_id()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(path_);
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static int& counter() {
    static int value = 0;
    return value;
  }
  std::filesystem::path path_;
};

// The I/O thread, as start-up hands it out. Fixtures need it while they are
// built, before a test can stop at a failed check, and no test here runs
// without it: without it the test process ends at once, saying why.
inline IoExecutor io() {
  Result<IoExecutor> thread = io_thread();
  if (!thread) {
    std::fprintf(stderr, "%s\n", thread.error().text.c_str());
    std::exit(EXIT_FAILURE);
  }
  return *thread;
}

// Whether `receiver` has a change of port to take, which it takes. Call it
// only where a change is due: finding none leaves a wait behind in the
// channel, which a later send resumes on a context that has gone.
inline bool take_change(PortReceiver& receiver) {
  asio::io_context context;
  bool changed = false;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { changed = (co_await receiver.changed()).has_value(); },
      asio::detached);
  context.poll();
  return changed;
}

// A command run as the window's action runs it; its outcome, which a window
// command always has.
inline asio::awaitable<Result<void>> window_command(SharedSlideApp app, Command command) {
  CommandOutcome outcome = co_await app.owner->run(command, asio::use_awaitable);
  co_return std::move(*outcome);
}

// A runtime for one test, drained before the test's objects go away.
struct RuntimeTest : ::testing::Test {
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(2);

  // An operation that completed on the I/O thread lets go of this
  // runtime's executor only after it has handed its result over, so the
  // test may already be ending. One turn of that thread, which runs one
  // handler at a time, waits for it before the runtime goes.
  ~RuntimeTest() override { asio::post(testing::io(), asio::use_future).wait(); }

  IoExecutor io() { return testing::io(); }

  // Controller state as start-up would make it, around `slideshow` (or none).
  SlideApp make_slide_app(std::optional<Slideshow> slideshow, AnswerDeadlines deadlines = {}) {
    return SlideApp{SharedSlideApp::make(runtime, io(), std::move(slideshow), kDefaultPort, deadlines),
                    default_application(), std::make_shared<LocalAddressSlot>(LocalAddresses{.row = "127.0.0.1"}),
                    "3002", ""};
  }

  // Runs `command` as the window does, and waits for its outcome.
  Result<void> run_window_command(const SharedSlideApp& app, Command command) {
    return block_on(*runtime, window_command(app, command));
  }

  // The fake connector past its self-test, or why it did not start.
  Result<Connector> launch_fake() {
    return block_on(*runtime, Connector::launch(fake_connector_path(), io()));
  }

  Result<nlohmann::json> send(Connector& connector, std::string text) {
    return block_on(*runtime, connector.send_command(std::move(text)));
  }
};

}  // namespace kesta::testing
