/*
 * Runs SlideApp commands and application switches against a scripted connector process and checks
 * the results, the stored error message and the requests that the connector logged. The slideshow
 * is taken out while a command runs and put back afterwards, and most tests probe what others see
 * in between or who holds it at the end. The fake reads its environment once at start, so a test
 * sets its variables before it calls app_with_fake. Further tests cover the answer deadlines, the
 * port channel and the queue of remote commands.
 */
#include "slide_app.hpp"
#include "start_up.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "command_deadline.hpp"
#include "support/test_support.hpp"

namespace kesta {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using testing::lines_of;
using testing::read_file;
using testing::ScopedEnvironment;
using testing::TemporaryDirectory;

const Command kNext{CommandKind::Next};

// A SlideApp whose slideshow talks to the fake connector, which logs every
// command it receives.
class SlideAppTest : public testing::RuntimeTest {
 protected:
  TemporaryDirectory directory;
  // The order of these members matters: the path is built from the directory, and the variable
  // from the path. All are ready before a test body launches the fake, which would otherwise log
  // nothing.
  std::filesystem::path log_path = directory.path() / "requests";
  ScopedEnvironment log{"KESTA_FAKE_LOG", log_path.string()};

  // Controller state around the fake connector, or why the fake did not start.
  Result<SlideApp> app_with_fake() {
    Result<Connector> connector = launch_fake();
    if (!connector) return std::unexpected(connector.error());
    return make_slide_app(Slideshow(std::move(*connector)));
  }

  Result<void> run(SlideApp& app, Command command) { return run_window_command(app, command); }

  // Reads the file afresh on each call, so it can be polled. The fake writes and closes the log
  // before it answers, so a command that has been answered is already in the list.
  std::vector<std::string> commands_received() { return lines_of(read_file(log_path)); }
};

TEST_F(SlideAppTest, ASuccessfulCommandClearsTheMessageAndKeepsTheSlideshow) {
  Result<SlideApp> app = app_with_fake();
  ASSERT_OK(app);
  app->error_message->store("Invalid slide number");
  EXPECT_TRUE(run(*app, Command{CommandKind::Goto, 7}).has_value());
  EXPECT_EQ(app->error_message->read(), std::nullopt);
  EXPECT_TRUE(run(*app, kNext).has_value());
  // STAT comes first in these lists because it is sent while the app is being set up, before the
  // test's own commands.
  std::vector<std::string> expected = {R"({"command":"STAT"})", R"({"command":"GOTO 7"})", R"({"command":"NEXT"})"};
  EXPECT_EQ(commands_received(), expected);
}

TEST_F(SlideAppTest, WithoutASlideshowEveryCommandSaysSo) {
  SlideApp app = make_slide_app(std::nullopt);
  Result<void> result = run(app, kNext);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "No slideshow available");
  EXPECT_EQ(app.error_message->read(), "No slideshow available");
}

TEST_F(SlideAppTest, AFailingCommandReportsAndPutsTheSlideshowBack) {
  // The fake applies this error to logged requests other than STAT, so the setup still succeeds
  // and only the commands fail.
  ScopedEnvironment error{"KESTA_FAKE_ERROR", "still no running slideshow"};
  Result<SlideApp> app = app_with_fake();
  ASSERT_OK(app);
  // The second pass shows that the slideshow was put back: had the failure lost it, the text would
  // be "No slideshow available".
  for (int i = 0; i < 2; ++i) {
    Result<void> result = run(*app, kNext);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, R"(Error: Connector error: "still no running slideshow")");
    EXPECT_EQ(app->error_message->read(), result.error().text);
  }
  EXPECT_EQ(commands_received().size(), 3u);  // the second reached the same connector
}

TEST_F(SlideAppTest, ACommandWhileAnotherRunsFailsAtOnce) {
  ScopedEnvironment delay{"KESTA_FAKE_DELAY_MS", "500"};
  Result<SlideApp> app = app_with_fake();
  ASSERT_OK(app);
  // Copies share their state. The command below goes out through app, the refusal comes through
  // copy, and the message it stores is read through app again.
  SlideApp copy = *app;
  std::future<Result<void>> first = asio::co_spawn(*runtime, testing::window_command(*app, kNext), asio::use_future);
  // Two lines are STAT and NEXT. The fake logs before its delay of 500 ms, so from here the first
  // command is surely under way and the slideshow is out.
  ASSERT_TRUE(testing::wait_until([&] { return commands_received().size() == 2; }));
  Result<void> second = run(copy, Command{CommandKind::Prev});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "No slideshow available");
  EXPECT_EQ(app->error_message->read(), "No slideshow available");

  EXPECT_TRUE(first.get().has_value());
  // The first command ends after the second was refused, and its success clears the message that
  // the refusal had stored.
  EXPECT_EQ(app->error_message->read(), std::nullopt);
  EXPECT_TRUE(run(copy, Command{CommandKind::Prev}).has_value());
}

TEST_F(SlideAppTest, AnAbandonedCallerDoesNotLoseTheSlideshow) {
  ScopedEnvironment delay{"KESTA_FAKE_DELAY_MS", "300"};
  Result<SlideApp> app = app_with_fake();
  ASSERT_OK(app);
  // Gives the wait below something to observe: the message disappears only when the command has
  // succeeded.
  app->error_message->store("an earlier message");
  {
    // The caller's own executor stops before the command has answered.
    asio::io_context caller;
    asio::co_spawn(caller, testing::window_command(*app, kNext), asio::detached);
    // 50 ms is enough to send the command but shorter than the fake's delay of 300 ms, so the
    // caller stops with the answer still outstanding.
    caller.run_for(50ms);
    caller.stop();
    // The command's success clears the message; the outcome goes to the
    // caller in the same turn of the I/O thread, before the caller goes.
    ASSERT_TRUE(testing::wait_until([&] { return !app->error_message->read(); }));
    // An empty task queued behind the turn that cleared the message. Once it has run, that turn is
    // over, and the caller's context can be destroyed without the outcome still being on its way
    // to it.
    asio::post(io(), asio::use_future).wait();
  }
  EXPECT_TRUE(run(*app, Command{CommandKind::Prev}).has_value());
  std::vector<std::string> expected = {R"({"command":"STAT"})", R"({"command":"NEXT"})", R"({"command":"PREV"})"};
  EXPECT_EQ(commands_received(), expected);
}

TEST_F(SlideAppTest, AFailingSwitchChangesNothing) {
  Result<SlideApp> app = app_with_fake();
  ASSERT_OK(app);
  app->application = "keynote";
  CaptureStdout();
  switch_application(*app);
  // The switch goes on after switch_application returns, and a failing one leaves nothing to wait
  // for, so the test gives it a fixed time.
  std::this_thread::sleep_for(200ms);
  // Ends the capture and drops the text. GoogleTest allows one capture of stdout at a time, so a
  // later test could not start its own.
  GetCapturedStdout();
  EXPECT_TRUE(run(*app, kNext).has_value());
  EXPECT_EQ(commands_received().back(), R"({"command":"NEXT"})");
  EXPECT_EQ(app->error_message->read(), std::nullopt);
}

TEST_F(SlideAppTest, ASwitchFinishingDuringACommandStaysAndTheCommandsConnectorGoes) {
  std::filesystem::path answer = directory.path() / "answer";
  std::filesystem::path fake_ended = directory.path() / "fake-ended";
  // Holds the NEXT after it has been logged until the file appears. The test thereby decides when
  // the command ends; the fake gives up waiting after 1200 rounds of 50 ms, which is 60 s.
  ScopedEnvironment hold{"KESTA_FAKE_HOLD", answer.string()};
  ScopedEnvironment ended{"KESTA_FAKE_ENDED", fake_ended.string()};
  Result<SlideApp> app = app_with_fake();
  ASSERT_OK(app);
  std::future<Result<void>> command = asio::co_spawn(*runtime, testing::window_command(*app, kNext), asio::use_future);
  ASSERT_TRUE(testing::wait_until([&] { return commands_received().size() == 2; }, 60s));
  ASSERT_EQ(commands_received().back(), R"({"command":"NEXT"})");
  // The real connector of this platform answers STAT even with no
  // presentation application running, so this switch succeeds and fills the
  // slot that the command has emptied; only then does the fake answer.
  CaptureStdout();
  switch_application(*app);
  // Until the switch is done, a window command finds the slideshow out.
  bool installed = testing::wait_until(
      [&] {
        // Any outcome but "No slideshow available", even another error, means that the switch has
        // filled the slot. These probes never reach the fake, which is still busy with NEXT.
        Result<void> meanwhile = run(*app, Command{CommandKind::Prev});
        return meanwhile.has_value() || meanwhile.error().text != "No slideshow available";
      },
      60s);
  // The capture ends before the assertions, because a failing ASSERT leaves the test at once and
  // would keep stdout captured.
  std::string switch_output = GetCapturedStdout();
  ASSERT_TRUE(installed) << switch_output;
  ASSERT_NE(switch_output.find("Connector test successful"), std::string::npos) << switch_output;
  // Only the existence of the file counts. The temporary stream creates it and closes it at the
  // end of the statement.
  std::ofstream{answer}.put('\n');
  // The command still gets its own answer from the fake, although another slideshow has taken the
  // slot.
  ASSERT_TRUE(command.get().has_value());

  // The command's connector is released, and the next command reaches the
  // one the switch chose, which finds no presentation application running.
  EXPECT_TRUE(testing::wait_until([&] { return std::filesystem::exists(fake_ended); }, 60s));
  Result<void> prev = run(*app, Command{CommandKind::Prev});
  ASSERT_FALSE(prev.has_value());
  EXPECT_EQ(prev.error().text, R"(Error: Connector error: "application still not running")");
  // Neither the probes nor the last PREV appear, so the fake's slideshow was not put back over the
  // new one.
  std::vector<std::string> expected = {R"({"command":"STAT"})", R"({"command":"NEXT"})"};
  EXPECT_EQ(commands_received(), expected);
}

TEST_F(SlideAppTest, ASuccessfulSwitchReplacesTheSlideshow) {
  std::filesystem::path fake_ended = directory.path() / "fake-ended";
  ScopedEnvironment ended{"KESTA_FAKE_ENDED", fake_ended.string()};
  Result<SlideApp> app = app_with_fake();
  ASSERT_OK(app);
  // Puts a NEXT in the fake's log before the switch; the one after it must not appear there.
  ASSERT_TRUE(run(*app, kNext).has_value());
  CaptureStdout();
  switch_application(*app);
  // Installing the real connector of this platform releases the fake.
  bool released = testing::wait_until([&] { return std::filesystem::exists(fake_ended); }, 60s);
  std::string switch_output = GetCapturedStdout();
  ASSERT_TRUE(released) << switch_output;

  // The real connector finds no presentation application running.
  Result<void> next = run(*app, kNext);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().text, R"(Error: Connector error: "application still not running")");
  std::vector<std::string> expected = {R"({"command":"STAT"})", R"({"command":"NEXT"})"};
  EXPECT_EQ(commands_received(), expected);
}

TEST_F(SlideAppTest, ConstructionStartsThePresentationAndKeepsAFailedStart) {
  CaptureStdout();
  CaptureStderr();
  SlideApp app = create_slide_app(runtime, io());
  // Both captures end before the first assertion that can leave the test. The later check for an
  // empty list protects front() and back().
  std::vector<std::string> out = lines_of(GetCapturedStdout());
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err, "");
  ASSERT_FALSE(out.empty());
  const std::string application = default_application();
  EXPECT_EQ(out.front(), "Initializing SlideApp with application: " + application);
  EXPECT_NE(std::find(out.begin(), out.end(), "Successfully created slideshow for " + application), out.end());
  const std::string failed_start = R"(Failed to start presentation: Connector error: "application still not running")";
  // The failed start is reported on stdout, not stderr, and the same text is kept as the window's
  // message.
  EXPECT_EQ(out.back(), failed_start);
  EXPECT_EQ(app.error_message->read(), failed_start);
  EXPECT_EQ(app.application, application);
  EXPECT_EQ(app.port_input, "3002");
  EXPECT_EQ(app.slide_input, "");
  EXPECT_EQ(app.port_sender.value(), 3002);
  EXPECT_FALSE(app.port_sender.send(3003).has_value());  // no server listens for it yet
  EXPECT_FALSE(app.local_addresses->read()->row.empty());
}

TEST(AnswerDeadlines, TheEnvironmentShortensOnlyTheCommandDeadline) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::seconds command;
  };
  // Whole positive numbers count, with a plus sign allowed: "+3" gives 3 s. Zero, a negative
  // number, a fraction, a leading blank or no text falls back to 15 s. The first row sets nothing
  // and so expects the variable to be absent from the surrounding environment.
  const Case cases[] = {
      {std::nullopt, 15s}, {"5", 5s}, {"+3", 3s}, {"0", 15s}, {"", 15s}, {"-4", 15s}, {"2.5", 15s}, {" 7", 15s},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop and must be set before the deadlines are read.
    std::optional<ScopedEnvironment> variable;
    if (c.value) variable.emplace("KESTA_ANSWER_DEADLINE_SECONDS", *c.value);
    AnswerDeadlines deadlines = answer_deadlines_from_environment();
    EXPECT_EQ(deadlines.command, c.command) << c.value.value_or("(unset)");
    EXPECT_EQ(deadlines.boot, 60s) << c.value.value_or("(unset)");
    EXPECT_EQ(deadlines.of(CommandKind::Next), deadlines.command);
    EXPECT_EQ(deadlines.of(CommandKind::Boot), 60s);
  }
}

TEST(PortChannel, SendsNeedAReceiverAndEachOneSignalsEvenTheSameValue) {
  PortSender sender(3002);
  EXPECT_FALSE(sender.send(3003).has_value());
  // A send that fails for want of a receiver does not change the value either.
  EXPECT_EQ(sender.value(), 3002);

  PortReceiver receiver = sender.subscribe();
  ASSERT_TRUE(sender.send(3002).has_value());
  EXPECT_TRUE(testing::take_change(receiver));  // the same port again: the user confirmed it

  // Three sends, one change seen, carrying the newest value.
  ASSERT_TRUE(sender.send(3003).has_value());
  ASSERT_TRUE(sender.send(3004).has_value());
  ASSERT_TRUE(sender.send(3005).has_value());
  EXPECT_TRUE(testing::take_change(receiver));
  EXPECT_EQ(receiver.value(), 3005);
}

TEST(PortChannel, AWaitingReceiverWakesOnSendAndFailsWhenSendersAreGone) {
  asio::io_context context;
  auto sender = std::make_unique<PortSender>(3002);
  PortReceiver receiver = sender->subscribe();
  std::vector<std::string> events;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        Result<void> woke = co_await receiver.changed();
        events.push_back(woke ? "changed " + std::to_string(receiver.value()) : "failed");
        woke = co_await receiver.changed();
        events.push_back(woke ? "changed" : "failed");
      },
      asio::detached);
  // Runs the coroutine up to its first wait and returns, since poll does not block.
  context.poll();
  EXPECT_TRUE(events.empty());
  // Sends from another thread, as changed() must cope with that. After join the wake-up is already
  // queued, so a single poll finds it; the coroutine itself resumes on this thread, and events
  // needs no lock.
  std::thread([&] { (void)sender->send(4000); }).join();
  // A context that has run out of work counts as stopped, and poll would then return without
  // running anything.
  context.restart();
  context.poll();
  EXPECT_EQ(events, std::vector<std::string>{"changed 4000"});

  PortSender copy = *sender;
  sender.reset();
  context.restart();
  context.poll();
  EXPECT_EQ(events.size(), 1u);  // one sender is still there
  { PortSender last = std::move(copy); }
  context.restart();
  // run instead of poll: it returns once the coroutine has finished, which the loss of the last
  // sender brings about.
  context.run();
  EXPECT_EQ(events, (std::vector<std::string>{"changed 4000", "failed"}));
}

TEST_F(SlideAppTest, RemoteCommandsTakeTurnsInArrivalOrderAndOneWhoseClientWentRunsNothing) {
  ScopedEnvironment delay{"KESTA_FAKE_DELAY_MS", "100"};
  Result<SlideApp> app = app_with_fake();
  ASSERT_OK(app);
  asio::io_context callers;  // one thread for all of them
  std::map<int, std::string> outcomes;  // by arrival
  // The coroutines use the captures of this lambda object, so it has to outlive them; it does,
  // because callers.run() finishes them all below.
  auto remote = [&](int arrival, Command command, bool gone) -> asio::awaitable<void> {
    CommandOutcome outcome = co_await app->owner->run_remote(command, [gone] { return gone; }, asio::use_awaitable);
    // Three results are told apart: an empty outcome means that the command never ran, otherwise
    // the inner result holds success or an error.
    outcomes[arrival] = !outcome ? "nothing" : *outcome ? "done" : outcome->error().text;
  };
  asio::co_spawn(callers, remote(1, kNext, false), asio::detached);
  asio::co_spawn(callers, remote(2, Command{CommandKind::Goto, 2}, false), asio::detached);
  asio::co_spawn(callers, remote(3, Command{CommandKind::Goto, 3}, true), asio::detached);
  asio::co_spawn(callers, remote(4, Command{CommandKind::Prev}, false), asio::detached);
  // Every caller waits suspended: the thread is free for other work.
  bool other_work_ran = false;
  asio::post(callers, [&] { other_work_ran = true; });
  // The first answer takes at least 100 ms, so no outcome can be there yet. That includes the
  // third caller, whose client has gone but who is still waiting for a turn.
  callers.poll();
  EXPECT_TRUE(other_work_ran);
  EXPECT_TRUE(outcomes.empty());

  callers.run();
  EXPECT_EQ(outcomes, (std::map<int, std::string>{{1, "done"}, {2, "done"}, {3, "nothing"}, {4, "done"}}));
  // GOTO 3 is missing because its client had gone, and PREV follows directly: a skipped command
  // does not hold up the queue.
  std::vector<std::string> expected = {R"({"command":"STAT"})", R"({"command":"NEXT"})", R"({"command":"GOTO 2"})",
                                       R"({"command":"PREV"})"};
  EXPECT_EQ(commands_received(), expected);
}

}  // namespace
}  // namespace kesta
