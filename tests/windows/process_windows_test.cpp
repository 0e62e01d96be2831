// The Windows process layer for real: batch files run through cmd.exe from
// folders outside ASCII, standard error joining standard output, and the
// handles a connector inherits.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "connector.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace kesta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TemporaryDirectory;

class BatchConnectorTest : public testing::RuntimeTest {
 protected:
  // A batch file that runs the fake connector, in a folder whose name has a
  // blank and letters outside ASCII, as a user's TEMP may have.
  fs::path write_batch_file(const std::u8string& folder_name) {
    fs::path folder = base_.path() / fs::path(folder_name);
    fs::create_directories(folder);
    fs::path batch = folder / "connector.bat";
    std::ofstream file(batch, std::ios::binary);
    file << "@echo off\r\n\"" << platform::path_text(fs::absolute(testing::fake_connector_path())) << "\" %*\r\n";
    return batch;
  }

  // The connector that `entry_file` starts, or why it did not start.
  Result<Connector> launch(const fs::path& entry_file) { return within_limit(Connector::launch(entry_file, io())); }

  Result<json> send(Connector& connector, std::string text) {
    return within_limit(connector.send_command(std::move(text)));
  }

 private:
  // Waits for `task` for at most 25 s. Under a busy Wine a connector has
  // been seen to leave its STAT unanswered for good: the test then fails in
  // its own time, with what the fake connector received, rather than being
  // ended by ctest without a word.
  template <class T>
  Result<T> within_limit(asio::awaitable<Result<T>> task) {
    constexpr std::chrono::seconds kLimit{25};
    auto result = std::make_shared<std::optional<Result<T>>>();
    std::future<void> done = asio::co_spawn(
        *runtime,
        [result, task = std::move(task)]() mutable -> asio::awaitable<void> { result->emplace(co_await std::move(task)); },
        asio::use_future);
    if (done.wait_for(kLimit) == std::future_status::ready) {
      done.get();
      return std::move(**result);
    }
    std::optional<std::string> log = testing::get_environment("KESTA_FAKE_LOG");
    return fail("no answer within " + std::to_string(kLimit.count()) + " s; the fake connector received: " +
                (log ? "\"" + testing::read_file(*log) + "\"" : std::string("(no log)")));
  }

  TemporaryDirectory base_;
};

TEST_F(BatchConnectorTest, RunsThroughCmdFromAFolderOutsideAscii) {
  for (std::u8string folder : {u8"Zoë Temp", u8"山田 太郎"}) {
    TemporaryDirectory logs;
    testing::ScopedEnvironment log{"KESTA_FAKE_LOG", logs.path() / "requests"};
    int pid = 0;
    {
      Result<Connector> connector = launch(write_batch_file(folder));
      ASSERT_OK(connector);
      EXPECT_EQ(send(*connector, "STAT"), (json{{"state", "viewing"}, {"position", 1}, {"slides", 5}}));
      EXPECT_EQ(send(*connector, "GOTO 12"), json("OK"));
      Result<json> huge = send(*connector, "HUGE 100000");
      ASSERT_OK(huge);
      EXPECT_EQ(huge->get<std::string>(), std::string(100000, 'x'));
      Result<json> id = send(*connector, "PID");
      ASSERT_OK(id);
      pid = id->get<int>();
      EXPECT_TRUE(testing::process_exists(pid));
    }
    // Released: the end of its input ends the connector, and cmd.exe with it.
    EXPECT_TRUE(testing::wait_until([pid] { return !testing::process_exists(pid); }));
    EXPECT_EQ(testing::read_file(logs.path() / "requests"),
              "{\"command\":\"STAT\"}\n{\"command\":\"STAT\"}\n{\"command\":\"GOTO 12\"}\n");
  }
}

TEST_F(BatchConnectorTest, TheEndOfTheConnectorReadsAsEndOfStream) {
  Result<Connector> connector = launch(write_batch_file(u8"Zoë Temp"));
  ASSERT_OK(connector);
  Result<json> ended = send(*connector, "EXIT");
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().text, "EOF while parsing a value at line 1 column 0");

  Result<Connector> cut_short = launch(write_batch_file(u8"Zoë Temp"));
  ASSERT_OK(cut_short);
  EXPECT_EQ(send(*cut_short, R"(CUT {"response":"OK"})"), json("OK"));
}

// The Windows Script Host says why it refuses to run a script on a stream of
// its own choosing: what a connector writes to standard error reaches the
// program as its answers do.
TEST_F(BatchConnectorTest, StandardErrorReachesTheProgramAsOutputDoes) {
  Result<Connector> connector = launch(write_batch_file(u8"Zoë Temp"));
  ASSERT_OK(connector);
  EXPECT_EQ(send(*connector, R"(WARN {"response":"on standard error"})"), json("on standard error"));
  Result<json> refused =
      send(*connector, "WARN Windows Script Host access is disabled on this machine. Contact your administrator for details.");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, kScriptHostDisabled);
}

// A pipe of the test's own, made inheritable on purpose: a connector started
// meanwhile must not take its write end along, or the read end never sees
// the end of the pipe.
TEST_F(BatchConnectorTest, AConnectorInheritsOnlyItsOwnHandles) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  Result<Connector> connector = launch(write_batch_file(u8"Zoë Temp"));
  ASSERT_OK(connector);
  ASSERT_TRUE(send(*connector, "SAY {\"response\":1}").has_value());
  CloseHandle(write_end);

  // Asked without blocking, so that a write end held elsewhere fails the
  // test in its own time instead of a read that never returns.
  DWORD last_error = ERROR_SUCCESS;
  bool broken = testing::wait_until(
      [&] {
        DWORD available = 0;
        if (PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) return false;
        last_error = GetLastError();
        return true;
      },
      std::chrono::seconds(20));
  CloseHandle(read_end);
  ASSERT_TRUE(broken) << "20 s after the test closed its write end, another process still holds one: "
                         "the connector inherited a handle that is not its own";
  EXPECT_EQ(last_error, static_cast<DWORD>(ERROR_BROKEN_PIPE)) << std::system_category().message(last_error);
}

}  // namespace
}  // namespace kesta
