#include "connector.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <array>
#include <chrono>
#include <future>
#include <thread>

#include "platform/process.hpp"
#include "slideshow.hpp"
#include "support/test_support.hpp"
#include "utf8.hpp"

namespace kesta {
namespace {

using nlohmann::json;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;
using testing::lines_of;
using testing::read_file;
using testing::ScopedEnvironment;
using testing::TemporaryDirectory;
using testing::process_exists;

class ConnectorTest : public testing::RuntimeTest {};

TEST_F(ConnectorTest, WritesTheExactRequestBytesAndReportsTheExchange) {
  TemporaryDirectory directory;
  // Has to be set before the launch, because a process gets its environment when it is created.
  ScopedEnvironment log{"KESTA_FAKE_LOG", directory.path() / "requests"};
  Result<Connector> connector = launch_fake();
  ASSERT_OK(connector);

  // Capturing starts after the launch, so the self-test's output stays out of the lines compared
  // below, although its request is in the log.
  CaptureStdout();
  Result<json> answer = send(*connector, "NEXT");
  std::vector<std::string> lines = lines_of(GetCapturedStdout());
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, "OK");
  // The self-test's STAT, then NEXT: 18 bytes of envelope and a line feed.
  std::string requests = read_file(directory.path() / "requests");
  EXPECT_EQ(requests, "{\"command\":\"STAT\"}\n{\"command\":\"NEXT\"}\n");
  // STAT and NEXT are both four letters long, so each request takes 12 + 4 + 2 bytes and a line
  // feed, 19 in all: 38 bytes less the first line's 19 leave 19.
  EXPECT_EQ(requests.size() - 19, 19u);
  // The received line is shown as it arrived, with the spaces around its braces; JSON written out
  // again from the parsed value would have none.
  std::vector<std::string> expected = {R"(Sending request: {"command":"NEXT"})",
                                       R"(Received response: { "response": "OK" })"};
  EXPECT_EQ(lines, expected);
}

// `want` holds either the value that follows from the answer or an error, of which the test
// compares the text alone.
struct AnswerCase {
  std::string answer;
  Result<json> want;
};

// An "error" key decides first, even when it is null or stands beside a "response"; its value is
// quoted as compact JSON with sorted keys, so {"z":1,"a":[true]} comes out as {"a":[true],"z":1}.
// Otherwise the value of "response" is the result, null included, and other keys are ignored. JSON
// without either key is an invalid structure, and a blank line counts as the end of input at
// column 0, however many spaces it has.
TEST_F(ConnectorTest, AnswersBecomeResultsByTheEnvelopeRules) {
  const AnswerCase cases[] = {
      {"{\"response\":\"OK\"}\r", json("OK")},
      {R"({ "response": { "state": "viewing", "position": 3, "slides": 12 } })",
       json{{"state", "viewing"}, {"position", 3}, {"slides", 12}}},
      {R"({"response":null})", json(nullptr)},
      {R"({"response":[1,2],"other":true})", json{1, 2}},
      {R"({"error":"still no running slideshow"})", fail(R"(Connector error: "still no running slideshow")")},
      {R"({"error":null,"response":"OK"})", fail("Connector error: null")},
      {R"({"error":{"z":1,"a":[true]}})", fail(R"(Connector error: {"a":[true],"z":1})")},
      {R"({"result":false})", fail("Invalid response structure from connector")},
      {R"(["response"])", fail("Invalid response structure from connector")},
      {R"("OK")", fail("Invalid response structure from connector")},
      {"", fail("EOF while parsing a value at line 1 column 0")},
      {"   \t ", fail("EOF while parsing a value at line 1 column 0")},
  };
  // The cases share one process, so an answer left unread by one of them would turn up as the
  // result of the next.
  Result<Connector> connector = launch_fake();
  ASSERT_OK(connector);
  for (const AnswerCase& c : cases) {
    // SAY has the fake write the rest of the command back as its answer line.
    Result<json> got = send(*connector, "SAY " + c.answer);
    // Stops the test on a mismatch, since the branches below read the value or the error of both
    // results and need them to be of the same kind.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.answer;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.answer;
    } else {
      EXPECT_EQ(got.error().text, c.want.error().text) << c.answer;
    }
  }
}

TEST_F(ConnectorTest, MalformedAnswersFailWithTheReadersMessage) {
  Result<Connector> connector = launch_fake();
  ASSERT_OK(connector);
  Result<json> broken = send(*connector, "SAY {\"response\":");
  ASSERT_FALSE(broken.has_value());
  // The 12 bytes of {"response": are all read before the value turns out to be absent, so the
  // column is that of the last byte.
  EXPECT_EQ(broken.error().text, "EOF while parsing a value at line 1 column 12");
  Result<json> trailing = send(*connector, R"(SAY {"response":"OK"} trailing)");
  ASSERT_FALSE(trailing.has_value());
  // Only the start is compared, which leaves the exact column open; for the next answer only the
  // position is fixed and the reader's wording is left open.
  EXPECT_TRUE(trailing.error().text.starts_with("trailing characters at line 1 column ")) << trailing.error().text;
  Result<json> garbage = send(*connector, "SAY hello");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().text.ends_with(" at line 1 column 1")) << garbage.error().text;
  // An answer cut short inside a string whose words are the reader's own
  // is told by where the reading stopped, not by what the message says.
  Result<json> worded = send(*connector, R"(SAY ["unexpected end of input)");
  ASSERT_FALSE(worded.has_value());
  // The bracket, the quote and the 23 characters of text make 25 bytes; column 26 is the end of
  // input just after them, whereas the cut envelope above is told by its last byte.
  EXPECT_EQ(worded.error().text,
            "syntax error while parsing value - invalid string: missing closing quote; last read: "
            "'\"unexpected end of input' at line 1 column 26");
  // The reader quotes what it read up to the byte it stumbled on, here the
  // first of the two of an "é": the message keeps whole characters only.
  Result<json> cut = send(*connector, "SAY tru\xC3\xA9");
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(is_valid_utf8(cut.error().text)) << cut.error().text;
  // The closing quote directly after "tru" shows that the half character was dropped and not
  // replaced by some other sign.
  EXPECT_NE(cut.error().text.find("last read: 'tru'"), std::string::npos) << cut.error().text;
}

TEST_F(ConnectorTest, HostileAnswersAreErrorsNotCrashes) {
  Result<Connector> connector = launch_fake();
  ASSERT_OK(connector);
  Result<json> invalid = send(*connector, "BADUTF8");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().text, "stream did not contain valid UTF-8");

  // 128 levels are the deepest nesting the reader accepts, so this answer gets as far as the
  // envelope check.
  Result<json> limit = send(*connector, "SAY " + std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(limit.has_value());  // nested fine, but an array is no envelope
  EXPECT_EQ(limit.error().text, "Invalid response structure from connector");

  // One level too many and a million fail at the same place, column 129, where the first bracket
  // beyond the limit stands: the reader stops there and does not descend through the rest.
  for (std::size_t depth : {std::size_t{129}, std::size_t{1'000'000}}) {
    // The fake builds the nesting from the number, which keeps the request itself short.
    Result<json> deep = send(*connector, "NEST " + std::to_string(depth));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().text, "recursion limit exceeded at line 1 column 129") << depth;
  }

  // The connector is still in step: each answer went with its request.
  EXPECT_EQ(send(*connector, "SAY {\"response\":1}"), json(1));
}

TEST_F(ConnectorTest, ReadsAnAnswerLongerThanTheBufferWhole) {
  Result<Connector> connector = launch_fake();
  ASSERT_OK(connector);
  Result<json> huge = send(*connector, "HUGE 100000");
  ASSERT_OK(huge);
  // Comparing the whole text, not just its length, also catches a piece that was damaged where two
  // reads meet.
  EXPECT_EQ(huge->get<std::string>(), std::string(100000, 'x'));
}

TEST_F(ConnectorTest, AnAnswerLineOverSixteenMiBFailsAndIsDroppedWhole) {
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  // The envelope takes 15 bytes and counts towards the limit, so the longest text that passes has
  // 16777216 - 15 = 16777201 letters; the line feed is not part of the sum.
  constexpr std::size_t kEnvelope = std::string_view(R"({"response":""})").size();
  Result<Connector> connector = launch_fake();
  ASSERT_OK(connector);
  Result<json> at_limit = send(*connector, "HUGE " + std::to_string(kLimit - kEnvelope));
  ASSERT_OK(at_limit);
  EXPECT_EQ(at_limit->get<std::string>().size(), kLimit - kEnvelope);

  // The first length is a single byte over; the second fills the limit three times, so dropping
  // the line has to go on long after the limit was passed.
  for (std::size_t letters : {kLimit - kEnvelope + 1, 3 * kLimit}) {
    Result<json> over = send(*connector, "HUGE " + std::to_string(letters));
    ASSERT_FALSE(over.has_value()) << letters;
    EXPECT_EQ(over.error().text, "The connector's answer line is longer than the limit of 16 MiB");
  }
  // Nothing of the long lines is left for the next exchange.
  EXPECT_EQ(send(*connector, "SAY {\"response\":2}"), json(2));
}

// Descriptors are a POSIX matter; the Windows process tests check the
// connector's handle list.
#ifndef _WIN32
TEST_F(ConnectorTest, AConnectorStartsWithOnlyItsStandardStreams) {
  // Descriptors a careless program would hand on: a pipe and a listening
  // socket opened without close-on-exec.
  std::array<int, 2> pipe_ends{};
  ASSERT_EQ(::pipe(pipe_ends.data()), 0);
  asio::io_context context;
  asio::ip::tcp::acceptor listener(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
  // The flags are read first so that only close-on-exec is cleared and any others stay as they
  // are.
  int flags = ::fcntl(listener.native_handle(), F_GETFD);
  ::fcntl(listener.native_handle(), F_SETFD, flags & ~FD_CLOEXEC);

  // The launch comes after the descriptors are open, since a child can inherit only what exists
  // when it is started.
  Result<Connector> connector = launch_fake();
  ASSERT_OK(connector);
  // The fake reports the descriptor numbers it has open; a leaked pipe end or socket would add a
  // fourth.
  EXPECT_EQ(send(*connector, "FDS"), json({0, 1, 2}));
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}
#endif

TEST_F(ConnectorTest, AnEndedConnectorFailsEveryLaterExchange) {
  Result<Connector> connector = launch_fake();
  ASSERT_OK(connector);
  Result<json> ended = send(*connector, "EXIT");
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().text, "EOF while parsing a value at line 1 column 0");

  // Asking twice shows that the first failure does not bring the connector back into use.
  for (int i = 0; i < 2; ++i) {
    Result<json> later = send(*connector, "NEXT");
    ASSERT_FALSE(later.has_value());
    // Either the write meets the closed pipe or the read meets its end.
    EXPECT_TRUE(later.error().text == testing::closed_pipe_text() ||
                later.error().text == "EOF while parsing a value at line 1 column 0")
        << later.error().text;
  }
}

TEST_F(ConnectorTest, ALastLineCutShortByTheEndIsTheAnswer) {
  Result<Connector> connector = launch_fake();
  ASSERT_OK(connector);
  // CUT writes the answer without a line feed and ends, so the end of the stream has to close the
  // line.
  EXPECT_EQ(send(*connector, R"(CUT {"response":"OK"})"), json("OK"));
}

TEST_F(ConnectorTest, ReleaseEndsTheProcessThroughEndOfInput) {
  int pid = 0;
  {
    Result<Connector> connector = launch_fake();
    ASSERT_OK(connector);
    Result<json> answer = send(*connector, "PID");
    ASSERT_OK(answer);
    pid = answer->get<int>();
    EXPECT_TRUE(process_exists(pid));
  }
  // Ended by itself and reaped: not even a zombie is left.
  EXPECT_TRUE(testing::wait_until([pid] { return !process_exists(pid); }));
}

TEST_F(ConnectorTest, ReleaseNeverWaitsForABusyConnector) {
  auto started = std::chrono::steady_clock::now();
  {
    Result<Connector> connector = launch_fake();
    ASSERT_OK(connector);
    ASSERT_TRUE(send(*connector, "SAY {\"response\":1}").has_value());
  }
  // The five seconds cover the launch, the exchange and the release together, as the clock starts
  // before all three.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(ConnectorTest, SelfTestFailureStillGivesAWorkingConnector) {
  ScopedEnvironment stat_error{"KESTA_FAKE_STAT_ERROR", "application still not running"};
  CaptureStdout();
  Result<Connector> connector = block_on(*runtime, Connector::launch(testing::fake_connector_path(), io()));
  std::vector<std::string> lines = lines_of(GetCapturedStdout());
  ASSERT_OK(connector);
  std::vector<std::string> expected = {
      "Spawning connector process...",
      "Connector process spawned successfully",
      "Testing connector communication with STAT command...",
      R"(Sending request: {"command":"STAT"})",
      R"(Received response: { "error": "application still not running" })",
      R"(Warning: Connector test produced error: Connector error: "application still not running". This might be normal if no presentation is open.)",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(send(*connector, "NEXT"), json("OK"));
}

TEST_F(ConnectorTest, SuccessfulSelfTestShowsTheAnswer) {
  CaptureStdout();
  Result<Connector> connector = block_on(*runtime, Connector::launch(testing::fake_connector_path(), io()));
  std::vector<std::string> lines = lines_of(GetCapturedStdout());
  ASSERT_OK(connector);
  EXPECT_EQ(lines.back(), R"(Connector test successful: {"position":1,"slides":5,"state":"viewing"})");
}

TEST_F(ConnectorTest, AProgramThatCannotStartFailsWithTheSystemsText) {
  Result<Connector> connector = block_on(*runtime, Connector::launch("/nonexistent/connector", io()));
  ASSERT_FALSE(connector.has_value());
  EXPECT_EQ(connector.error().text, testing::missing_program_text());
}

TEST_F(ConnectorTest, CreationForAnUnsupportedApplicationStartsNothing) {
  CaptureStdout();
  Result<Slideshow> slideshow = block_on(*runtime, Slideshow::create("keynote", io()));
  std::vector<std::string> lines = lines_of(GetCapturedStdout());
  ASSERT_FALSE(slideshow.has_value());
  EXPECT_EQ(slideshow.error().text, "Failed to create connector for application: keynote");
  ASSERT_NE(slideshow.error().cause, nullptr);
  EXPECT_EQ(slideshow.error().cause->text, "Unsupported platform/application combination");
  std::vector<std::string> expected = {"Creating new Slideshow for application: keynote",
                                       "Creating new connector for application: keynote"};
  EXPECT_EQ(lines, expected);
}

TEST_F(ConnectorTest, SlideshowOperationsSendTheirCommandTexts) {
  TemporaryDirectory directory;
  ScopedEnvironment log{"KESTA_FAKE_LOG", directory.path() / "requests"};
  Result<Connector> connector = launch_fake();
  ASSERT_OK(connector);
  Slideshow slideshow(std::move(*connector));
  for (Command command : {Command{CommandKind::Start}, Command{CommandKind::First}, Command{CommandKind::Last},
                          Command{CommandKind::Goto, 12}, Command{CommandKind::Goto, 0},
                          Command{CommandKind::Goto, 4294967295u}, Command{CommandKind::Prev},
                          Command{CommandKind::Next}, Command{CommandKind::Boot}}) {
    EXPECT_TRUE(block_on(*runtime, slideshow.send(command)).has_value());
  }
  EXPECT_TRUE(block_on(*runtime, slideshow.status()).has_value());
  std::vector<std::string> commands;
  for (const std::string& line : lines_of(read_file(directory.path() / "requests"))) {
    commands.push_back(line.substr(12, line.size() - 14));
  }
  std::vector<std::string> expected = {"STAT",   "START", "FIRST", "LAST", "GOTO 12", "GOTO 0",
                                       "GOTO 4294967295", "PREV", "NEXT", "BOOT", "STAT"};
  EXPECT_EQ(commands, expected);
}

constexpr std::string_view kHostRefusal =
    "Windows Script Host access is disabled on this machine. Contact your administrator for details.";

TEST(ScriptHostRefusal, IsTheHostsWholeLineAndNothingElse) {
  struct Case {
    std::string line;
    bool refusal;
  };
  // The match is exact, letter case included. The same sentence inside an "error" envelope is an
  // ordinary connector answer and must not count as a refusal.
  const Case cases[] = {
      {std::string(kHostRefusal), true},
      {"Windows Script Host access is disabled on this machine.", false},
      {std::string(kHostRefusal) + " And more.", false},
      {"windows script host access is disabled on this machine. contact your administrator for details.", false},
      {R"({ "error": ")" + std::string(kHostRefusal) + R"(" })", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_script_host_refusal(c.line), c.refusal) << c.line;
}

// A script host disabled by an administrator writes its refusal in place of
// an answer (here on a line of its own, or cut short by its end) and runs
// nothing: that command and every later one fail with the program's own
// text, and no request goes to the connector any more.
TEST_F(ConnectorTest, AScriptHostsRefusalFailsThatAndEveryLaterCommandWithoutAskingAgain) {
  for (std::string_view word : {"SAY", "CUT"}) {
    TemporaryDirectory directory;
    ScopedEnvironment log{"KESTA_FAKE_LOG", directory.path() / "requests"};
    Result<Connector> connector = launch_fake();
    ASSERT_OK(connector);
    Result<json> refused = send(*connector, std::string(word) + "   " + std::string(kHostRefusal) + "\r");
    ASSERT_FALSE(refused.has_value()) << word;
    EXPECT_EQ(refused.error().text, kScriptHostDisabled);

    Slideshow slideshow(std::move(*connector));
    for (Command command : {Command{CommandKind::Start}, Command{CommandKind::Next}, Command{CommandKind::Boot}}) {
      Result<json> later = block_on(*runtime, slideshow.send(command));
      ASSERT_FALSE(later.has_value()) << word;
      EXPECT_EQ(later.error().text, kScriptHostDisabled);
    }
    Result<json> status = block_on(*runtime, slideshow.status());
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().text, kScriptHostDisabled);
    EXPECT_EQ(read_file(directory.path() / "requests"), "{\"command\":\"STAT\"}\n") << word;
  }
}

// After /c, cmd.exe takes off the first and the last quote of such a line, so the inner pair is
// still there to hold a path with spaces together. With /v:OFF an exclamation mark in a path stays
// literal, and /d skips AutoRun commands.
TEST(BatchCommandLine, QuotesThePathInsideOneMorePairOfQuotes) {
  struct Case {
    // UTF-8 strings keep names such as Zoë and 山田 independent of the system's code page until
    // std::filesystem::path converts them.
    std::u8string path;
    std::u8string want;
  };
  const Case cases[] = {
      {u8"C:\\Users\\A B\\AppData\\Local\\Temp\\.tmpAb3dE9\\connector-win-ppt2010.bat",
       u8"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\Users\\A B\\AppData\\Local\\Temp\\.tmpAb3dE9\\connector-win-ppt2010.bat\"\""},
      {u8"C:\\Users\\Zoë\\AppData\\Local\\Temp\\.tmpAb3dE9\\connector-win-ppt2010.bat",
       u8"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\Users\\Zoë\\AppData\\Local\\Temp\\.tmpAb3dE9\\connector-win-ppt2010.bat\"\""},
      {u8"C:\\Users\\山田 太郎\\Temp\\.tmpAb3dE9\\connector-win-ppt2010.bat",
       u8"cmd.exe /e:ON /v:OFF /d /c \"\"C:\\Users\\山田 太郎\\Temp\\.tmpAb3dE9\\connector-win-ppt2010.bat\"\""},
  };
  for (const Case& c : cases) {
    // Compared in the system's own string type: no character may be lost.
    EXPECT_TRUE(platform::batch_command_line(std::filesystem::path(c.path)) == std::filesystem::path(c.want).native())
        << platform::path_text(c.want);
  }
}

}  // namespace
}  // namespace kesta
