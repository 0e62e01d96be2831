#include "web_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "command_deadline.hpp"
#include "http_server.hpp"
#include "remote_control.hpp"
#include "support/http_client.hpp"
#include "support/test_support.hpp"

namespace kesta {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using testing::accepts_connections;
using testing::http_request;
using testing::HttpReply;
using testing::lines_of;
using testing::read_file;
using testing::ScopedEnvironment;
using testing::TemporaryDirectory;
using testing::wait_until;
namespace http = boost::beast::http;

// Short enough that waiting them out costs little, long enough for the fake
// connector's quick answers.
constexpr AnswerDeadlines kShortDeadlines{.command = 2s, .boot = 6s};

// A port that nothing holds right now, for a test to send the server to
// later. Drawn below the range from which the system hands out ports for
// port 0 and for outgoing connections (32768 and up on Linux): a port from
// that range, free when probed, was seen taken by another test's connection
// before the server could bind it.
std::uint16_t unused_port() {
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> below_the_systems(20'000, 32'000);
  asio::io_context context;
  for (;;) {
    const auto port = static_cast<std::uint16_t>(below_the_systems(random));
    asio::ip::tcp::acceptor probe(context);
    boost::system::error_code error;
    probe.open(asio::ip::tcp::v4(), error);
    if (!error) probe.bind({asio::ip::address_v4::any(), port}, error);
    if (!error) return port;
  }
}

// The server loop on the I/O thread, in front of a SlideApp whose slideshow
// talks to the fake connector.
class WebServerTest : public testing::RuntimeTest {
 public:
  TemporaryDirectory directory;
  std::filesystem::path log_path = directory.path() / "requests";
  ScopedEnvironment log{"KESTA_FAKE_LOG", log_path.string()};
  std::shared_ptr<SharedSlideApp> shared;
  std::optional<PortSender> window;  // the window's end of the port channel
  std::future<Result<void>> loop;
  std::atomic<std::uint16_t> listening{0};  // the port of the latest server
  std::atomic<int> servers_started{0};
  std::uint16_t port = 0;  // the first server's

  // Starts the loop on `first_port` (0: one the system picks) and waits
  // until it listens. Tests call it in ASSERT_NO_FATAL_FAILURE: without its
  // connector or its server, nothing after it can mean anything.
  void start_server(bool with_slideshow = true, std::uint16_t first_port = 0,
                    std::chrono::milliseconds rebind_patience = kRebindPatience) {
    std::optional<Slideshow> slideshow;
    if (with_slideshow) {
      Result<Connector> connector = launch_fake();
      ASSERT_OK(connector);
      slideshow.emplace(std::move(*connector));
    }
    shared = std::make_shared<SharedSlideApp>(make_slide_app(std::move(slideshow), kShortDeadlines));
    shared->port_sender = PortSender(first_port);
    window = shared->port_sender;
    auto report = [this](std::uint16_t bound) {
      listening = bound;
      ++servers_started;
    };
    loop = asio::co_spawn(io(), run_server(shared, shared->port_sender.subscribe(), rebind_patience, report),
                          asio::use_future);
    ASSERT_TRUE(wait_until([this] { return servers_started == 1; }));
    port = listening;
    ASSERT_TRUE(first_port == 0 || port == first_port);
    ASSERT_TRUE(accepts_connections(port));
  }

  // Waits until server number `count` since the start listens; its port.
  std::uint16_t server_listening(int count) {
    EXPECT_TRUE(wait_until([&] { return servers_started >= count; }));
    return listening;
  }

  // Waits until the latest server listens on `wanted`.
  bool listening_on(std::uint16_t wanted, std::chrono::milliseconds limit = 10s) {
    return wait_until([&] { return listening == wanted; }, limit);
  }

  void TearDown() override {
    if (!shared) return;
    // Every window command has finished before the loop ends.
    runtime->join();
    // Dropping every sender closes the port channel, which ends the loop.
    window.reset();
    shared->port_sender = PortSender(0);
    EXPECT_EQ(loop.wait_for(40s), std::future_status::ready);
  }

  void send_port(std::uint16_t port) { ASSERT_TRUE(window->send(port).has_value()); }

  HttpReply get(const std::string& target, std::uint16_t to_port, http::verb method = http::verb::get) {
    std::optional<HttpReply> reply = http_request(to_port, target, method);
    EXPECT_TRUE(reply.has_value()) << target;
    return reply.value_or(HttpReply{});
  }
  HttpReply get(const std::string& target) { return get(target, port); }

  // The server loop's own lines among everything printed.
  static std::vector<std::string> server_lines(const std::string& output) {
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(output)) {
      if (line.starts_with("Port changed") || line.starts_with("Server ")) lines.push_back(line);
    }
    return lines;
  }

  // A GET /next whose command is still running when this returns (the
  // fake connector is slow), so that what follows happens meanwhile.
  std::future<HttpReply> next_in_flight() {
    std::size_t received = commands_received().size();
    auto reply = std::async(std::launch::async, [this] { return get("/next"); });
    EXPECT_TRUE(wait_until([&] { return commands_received().size() > received; })) << "NEXT never reached the connector";
    return reply;
  }

  // Waits until `count` remote commands wait in the owner's line, asking the
  // owner on its own thread.
  bool waiting_in_line(std::size_t count) {
    return wait_until([&] {
      std::promise<std::size_t> waiting;
      asio::post(io(), [&] { waiting.set_value(shared->owner->waiting_in_line()); });
      return waiting.get_future().get() == count;
    });
  }

  std::vector<std::string> commands_received() {
    std::vector<std::string> commands;
    for (const std::string& line : lines_of(read_file(log_path))) commands.push_back(line.substr(12, line.size() - 14));
    return commands;
  }
};

TEST_F(WebServerTest, EachRouteRunsItsCommandAndAnswers200WithNothing) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  for (std::string path : {"/next", "/previous", "/first", "/last", "/boot", "/slide/3", "/next?x=1"}) {
    HttpReply reply = get(path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, "") << path;
    EXPECT_EQ(reply.content_type, std::nullopt) << path;
    EXPECT_EQ(reply.cache_control, "no-store") << path;
  }
  std::vector<std::string> expected = {"STAT", "NEXT", "PREV", "FIRST", "LAST", "BOOT", "GOTO 3", "NEXT"};
  EXPECT_EQ(commands_received(), expected);
}

TEST_F(WebServerTest, FailuresAnswer500WithTheMessage) {
  ScopedEnvironment error{"KESTA_FAKE_ERROR", "still no running slideshow"};
  ASSERT_NO_FATAL_FAILURE(start_server());
  HttpReply failed = get("/next");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"(Error: Connector error: "still no running slideshow")");
  EXPECT_EQ(failed.content_type, std::nullopt);
  EXPECT_EQ(failed.cache_control, "no-store");
  EXPECT_EQ(shared->error_message->read(), failed.body);
}

TEST_F(WebServerTest, WithoutASlideshowEveryRouteSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start_server(false));
  for (std::string path : {"/next", "/previous", "/slide/1", "/first", "/last", "/boot"}) {
    HttpReply reply = get(path);
    EXPECT_EQ(reply.status, 500) << path;
    EXPECT_EQ(reply.body, "No slideshow available") << path;
  }
  EXPECT_EQ(shared->error_message->read(), "No slideshow available");
}

TEST_F(WebServerTest, SlideNumbersReachTheConnectorUnchanged) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  for (std::string path : {"/slide/7", "/slide/+7", "/slide/%37", "/slide/0", "/slide/4294967295", "/slide/007"}) {
    EXPECT_EQ(get(path).status, 200) << path;
  }
  std::vector<std::string> expected = {"STAT",   "GOTO 7",          "GOTO 7", "GOTO 7",
                                       "GOTO 0", "GOTO 4294967295", "GOTO 7"};
  EXPECT_EQ(commands_received(), expected);
}

TEST_F(WebServerTest, UnparsableSlideNumbersAnswer404AndTouchNothing) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  shared->error_message->store("earlier message");
  struct Case {
    std::string path;
    std::string body;
  };
  const Case cases[] = {
      {"/slide/4294967296", R"(can not parse "4294967296" to a u32)"},
      {"/slide/-1", R"(can not parse "-1" to a u32)"},
      {"/slide/abc", R"(can not parse "abc" to a u32)"},
      {"/slide/7.0", R"(can not parse "7.0" to a u32)"},
      {"/slide/+", R"(can not parse "+" to a u32)"},
      {"/slide/%22a%5Cb%0A", R"(can not parse "\"a\\b\n" to a u32)"},
      // Bytes that are not UTF-8 are escaped; well-formed characters stay.
      {"/slide/%FF%C3%28%E2%82%AC%F0%9F", R"(can not parse "\xff\xc3(€\xf0\x9f" to a u32)"},
  };
  for (const Case& c : cases) {
    HttpReply reply = get(c.path);
    EXPECT_EQ(reply.status, 404) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << c.path;
    EXPECT_EQ(reply.cache_control, "no-store") << c.path;
  }
  EXPECT_EQ(commands_received(), std::vector<std::string>{"STAT"});
  EXPECT_EQ(shared->error_message->read(), "earlier message");
}

TEST_F(WebServerTest, EverythingElseIsAnEmpty404) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  struct Case {
    std::string path;
    http::verb method;
  };
  const Case cases[] = {
      {"/slide/", http::verb::get},  {"/slide/7/", http::verb::get}, {"/next/", http::verb::get},
      {"/Next", http::verb::get},    {"/", http::verb::get},         {"/slides/7", http::verb::get},
      {"/next", http::verb::post},   {"/next", http::verb::put},     {"/next", http::verb::head},
  };
  for (const Case& c : cases) {
    HttpReply reply = get(c.path, port, c.method);
    EXPECT_EQ(reply.status, 404) << c.path << " " << http::to_string(c.method);
    EXPECT_EQ(reply.body, "") << c.path;
    EXPECT_EQ(reply.content_type, std::nullopt) << c.path;
    EXPECT_EQ(reply.cache_control, "no-store") << c.path;
  }
  EXPECT_EQ(commands_received(), std::vector<std::string>{"STAT"});
}

TEST_F(WebServerTest, SimultaneousCommandsRunOneAfterTheOther) {
  ScopedEnvironment delay{"KESTA_FAKE_DELAY_MS", "300"};
  ASSERT_NO_FATAL_FAILURE(start_server());
  auto first = std::async(std::launch::async, [this] { return get("/next"); });
  auto second = std::async(std::launch::async, [this] { return get("/next"); });
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(commands_received(), (std::vector<std::string>{"STAT", "NEXT", "NEXT"}));
}

TEST_F(WebServerTest, AChangedPortMovesTheServer) {
  const std::uint16_t first = unused_port();
  ASSERT_NO_FATAL_FAILURE(start_server(true, first));
  const std::uint16_t second = unused_port();
  CaptureStdout();
  send_port(second);
  ASSERT_EQ(server_listening(2), second);
  std::vector<std::string> lines = server_lines(GetCapturedStdout());
  EXPECT_EQ(lines, (std::vector<std::string>{"Port changed from " + std::to_string(first) + " to " +
                                                 std::to_string(second),
                                             "Server stopped, restarting on new port"}));
  EXPECT_FALSE(accepts_connections(first));
  EXPECT_EQ(get("/next", second).status, 200);
}

TEST_F(WebServerTest, ConfirmingTheSamePortRestartsQuietly) {
  const std::uint16_t first = unused_port();
  ASSERT_NO_FATAL_FAILURE(start_server(true, first));
  CaptureStdout();
  send_port(first);
  ASSERT_EQ(server_listening(2), first);
  EXPECT_EQ(get("/next").status, 200);
  EXPECT_EQ(server_lines(GetCapturedStdout()), std::vector<std::string>{});
}

TEST_F(WebServerTest, AnInFlightCommandFinishesAcrossAPortChange) {
  ScopedEnvironment delay{"KESTA_FAKE_DELAY_MS", "1000"};
  ASSERT_NO_FATAL_FAILURE(start_server());
  const std::uint16_t second = unused_port();
  auto in_flight = next_in_flight();
  CaptureStdout();
  send_port(second);
  HttpReply reply = in_flight.get();
  ASSERT_EQ(server_listening(2), second);
  std::vector<std::string> lines = server_lines(GetCapturedStdout());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(lines, (std::vector<std::string>{"Port changed from 0 to " + std::to_string(second),
                                             "Server stopped, restarting on new port"}));
  EXPECT_EQ(commands_received(), (std::vector<std::string>{"STAT", "NEXT"}));
}

TEST_F(WebServerTest, PortsSentDuringAStopEndOnTheNewestOnly) {
  ScopedEnvironment delay{"KESTA_FAKE_DELAY_MS", "1000"};
  const std::uint16_t first = unused_port();
  ASSERT_NO_FATAL_FAILURE(start_server(true, first));
  const std::uint16_t second = unused_port();
  const std::uint16_t third = unused_port();
  // A slow command keeps the old server stopping while the ports arrive.
  auto in_flight = next_in_flight();
  CaptureStdout();
  send_port(second);
  std::this_thread::sleep_for(100ms);
  send_port(third);
  EXPECT_EQ(in_flight.get().status, 200);
  ASSERT_TRUE(wait_until([&] { return listening == third; }));
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> lines = server_lines(GetCapturedStdout());
  EXPECT_FALSE(accepts_connections(second));
  EXPECT_FALSE(accepts_connections(first));
  std::vector<std::string> expected = {
      "Port changed from " + std::to_string(first) + " to " + std::to_string(second),
      "Server stopped, restarting on new port",
      "Port changed from " + std::to_string(second) + " to " + std::to_string(third),
      "Server stopped, restarting on new port"};
  EXPECT_EQ(lines, expected);
}

TEST_F(WebServerTest, AnUnbindablePortIsReportedUntilAServerListensAgain) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  asio::io_context context;
  asio::ip::tcp::acceptor occupant(context, {asio::ip::address_v4::any(), 0});
  const std::uint16_t taken = occupant.local_endpoint().port();

  CaptureStderr();
  send_port(taken);
  ASSERT_TRUE(wait_until([this] { return shared->error_message->read().has_value(); }));
  const std::string failure =
      "Failed to start server on port " + std::to_string(taken) + ": " +
      boost::system::error_code(asio::error::address_in_use).message();
  EXPECT_EQ(shared->error_message->read(), failure);
  EXPECT_EQ(GetCapturedStderr(), failure + "\n");
  EXPECT_FALSE(accepts_connections(port));

  // A window command that succeeds meanwhile leaves the message standing.
  SharedSlideApp window_copy = *shared;
  EXPECT_TRUE(run_window_command(window_copy, Command{CommandKind::Next}).has_value());
  EXPECT_EQ(shared->error_message->read(), failure);

  const std::uint16_t free = unused_port();
  send_port(free);
  ASSERT_EQ(server_listening(2), free);
  EXPECT_EQ(shared->error_message->read(), std::nullopt);
  EXPECT_EQ(get("/next", free).status, 200);
}

TEST_F(WebServerTest, AnIdleKeepAliveConnectionIsClosedAfterFiveSeconds) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  asio::io_context context;
  boost::beast::tcp_stream stream(context);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  http::request<http::empty_body> request{http::verb::get, "/next", 11};
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  ASSERT_EQ(response.result_int(), 200u);
  EXPECT_TRUE(response.keep_alive());

  auto idle_since = std::chrono::steady_clock::now();
  std::array<char, 16> byte{};
  boost::system::error_code error;
  stream.expires_after(15s);
  stream.read_some(asio::buffer(byte), error);
  auto idle = std::chrono::steady_clock::now() - idle_since;
  EXPECT_EQ(error, asio::error::eof);
  EXPECT_GE(idle, 4s);
  EXPECT_LT(idle, 8s);
}

TEST_F(WebServerTest, AnInterruptStopsTheServerWhichComesBack) {
  const std::uint16_t first = unused_port();
  ASSERT_NO_FATAL_FAILURE(start_server(true, first));
  CaptureStdout();
  std::raise(SIGINT);
  // The process goes on; the server stops, and comes back on the same port.
  ASSERT_EQ(server_listening(2), first);
  EXPECT_TRUE(wait_until([this] {
    std::optional<HttpReply> reply = http_request(port, "/next");
    return reply && reply->status == 200;
  }));
  EXPECT_EQ(server_lines(GetCapturedStdout()),
            std::vector<std::string>{"Server on port " + std::to_string(first) + " has stopped"});
}

// Several remotes at once, each on its own connection: the handler's steps,
// the owner's look at each client when its turn comes, and each resumption
// after the connector's answer all run on the I/O thread, the one thread
// that runs the server, the owner and the connector's pipes.
TEST_F(WebServerTest, EveryStepOfEveryRequestRunsOnTheOneIoThread) {
  ScopedEnvironment delay{"KESTA_FAKE_DELAY_MS", "20"};
  Result<Connector> connector = launch_fake();
  ASSERT_OK(connector);
  shared = std::make_shared<SharedSlideApp>(make_slide_app(Slideshow(std::move(*connector)), kShortDeadlines));
  std::mutex mutex;
  std::map<std::string, std::set<std::thread::id>> threads;  // by step
  auto record = [&](const std::string& step) {
    std::lock_guard lock(mutex);
    threads[step].insert(std::this_thread::get_id());
  };
  HttpHandler remote = remote_control(shared->owner);
  auto observed = [&, remote](const HttpRequest& request, ClientGone client_gone) -> asio::awaitable<HttpResponse> {
    record("handler");
    // Named: GCC 12 destroys a temporary inside a co_await expression twice.
    ClientGone asked_by_owner = [&, client_gone] {
      record("owner");
      return client_gone();
    };
    HttpResponse response = co_await remote(request, std::move(asked_by_owner));
    record("after the answer");
    co_return response;
  };
  auto bound = HttpServer::bind(io(), 0, observed);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  std::shared_ptr<HttpServer> server = *bound;
  asio::post(io(), [server] { server->start([] {}); });

  std::vector<std::future<std::vector<int>>> remotes;
  for (int remote_number = 0; remote_number < 4; ++remote_number) {
    remotes.push_back(std::async(std::launch::async, [&] {
      std::vector<int> statuses;
      for (int tap = 0; tap < 5; ++tap) statuses.push_back(http_request(server->port(), "/next").value_or(HttpReply{}).status);
      return statuses;
    }));
  }
  for (auto& statuses : remotes) EXPECT_EQ(statuses.get(), std::vector<int>(5, 200));
  asio::co_spawn(io(), server->stop(), asio::use_future).get();

  std::promise<std::thread::id> io_thread_id;
  asio::post(io(), [&] { io_thread_id.set_value(std::this_thread::get_id()); });
  const std::set<std::thread::id> only_io{io_thread_id.get_future().get()};
  EXPECT_EQ(threads["handler"], only_io);
  EXPECT_EQ(threads["owner"], only_io);
  EXPECT_EQ(threads["after the answer"], only_io);
  EXPECT_EQ(commands_received().size(), 21u);  // STAT, then every tap's NEXT
  shared.reset();  // no server loop to end
}

TEST(AcceptFailureTest, OnlyAListenerThatIsGoneEndsTheServer) {
  namespace errc = boost::system::errc;
  struct Case {
    boost::system::error_code error;
    AcceptFailure want;
  };
  // Asio's names stand for the platform's own codes: errno values on POSIX,
  // WSA codes on Windows.
  const Case cases[] = {
      {asio::error::operation_aborted, AcceptFailure::ListenerGone},
      {asio::error::bad_descriptor, AcceptFailure::ListenerGone},
      {asio::error::not_socket, AcceptFailure::ListenerGone},
      {asio::error::invalid_argument, AcceptFailure::ListenerGone},
      {asio::error::connection_reset, AcceptFailure::PendingConnection},
      {asio::error::connection_aborted, AcceptFailure::PendingConnection},
      {asio::error::network_down, AcceptFailure::PendingConnection},
      {asio::error::network_unreachable, AcceptFailure::PendingConnection},
      {asio::error::host_unreachable, AcceptFailure::PendingConnection},
      {asio::error::no_protocol_option, AcceptFailure::PendingConnection},
      {asio::error::operation_not_supported, AcceptFailure::PendingConnection},
      {asio::error::timed_out, AcceptFailure::PendingConnection},
      {asio::error::no_descriptors, AcceptFailure::Pause},
      {asio::error::no_buffer_space, AcceptFailure::Pause},
      {asio::error::no_memory, AcceptFailure::Pause},
      {make_error_code(errc::too_many_files_open_in_system), AcceptFailure::Pause},
#ifdef _WIN32
      {{WSAECONNRESET, boost::system::system_category()}, AcceptFailure::PendingConnection},
      {{WSAENETDOWN, boost::system::system_category()}, AcceptFailure::PendingConnection},
      {{WSAENOTSOCK, boost::system::system_category()}, AcceptFailure::ListenerGone},
      {{WSAEMFILE, boost::system::system_category()}, AcceptFailure::Pause},
#else
      {{ECONNRESET, boost::system::system_category()}, AcceptFailure::PendingConnection},
      {{EPROTO, boost::system::system_category()}, AcceptFailure::PendingConnection},
      {{ENOPROTOOPT, boost::system::system_category()}, AcceptFailure::PendingConnection},
      {{EOPNOTSUPP, boost::system::system_category()}, AcceptFailure::PendingConnection},
      {{EHOSTDOWN, boost::system::system_category()}, AcceptFailure::Pause},
      {{EBADF, boost::system::system_category()}, AcceptFailure::ListenerGone},
      {{ENFILE, boost::system::system_category()}, AcceptFailure::Pause},
#endif
  };
  for (const Case& c : cases) EXPECT_EQ(classify_accept_failure(c.error), c.want) << c.error.message();
}

// A connection whose client sent `GET /nothing` and keeps it open: what a
// phone's browser holds between two taps.
struct KeepAliveClient {
  explicit KeepAliveClient(std::uint16_t port) {
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    http::request<http::empty_body> request{http::verb::get, "/nothing", 11};
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    status = response.result_int();
  }
  asio::io_context context;
  boost::beast::tcp_stream stream{context};
  unsigned status = 0;
};

// Connects and resets at once, often before the server has accepted.
void connect_and_reset(std::uint16_t port) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  socket.set_option(asio::socket_base::linger(true, 0));
  socket.close();
}

TEST_F(WebServerTest, ResetConnectionsNeverStopTheServer) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  CaptureStdout();
  KeepAliveClient phone(port);
  ASSERT_EQ(phone.status, 404u);
  int served = 0;
  for (int round = 0; round < 50; ++round) {
    connect_and_reset(port);
    std::optional<HttpReply> reply = http_request(port, "/next");
    if (reply && reply->status == 200) ++served;
  }
  EXPECT_EQ(served, 50);
  EXPECT_EQ(server_lines(GetCapturedStdout()), std::vector<std::string>{});
}

// Back on a port left moments ago: whatever still holds it (old
// connections, on Windows) only delays the server, which says it retries.
TEST_F(WebServerTest, APortLeftMomentsAgoIsRetriedUntilItIsFree) {
  const std::uint16_t first = unused_port();
  ASSERT_NO_FATAL_FAILURE(start_server(true, first));
  const std::uint16_t second = unused_port();
  send_port(second);
  ASSERT_TRUE(listening_on(second));
  std::optional<asio::io_context> context(std::in_place);
  std::optional<asio::ip::tcp::acceptor> holder(std::in_place, *context,
                                                asio::ip::tcp::endpoint(asio::ip::address_v4::any(), first));
  CaptureStdout();
  send_port(first);
  const std::string retrying = "Port " + std::to_string(first) + " is still held by earlier connections; retrying";
  ASSERT_TRUE(wait_until([&] { return shared->error_message->read() == retrying; }));
  std::this_thread::sleep_for(300ms);  // several tries
  holder.reset();
  ASSERT_TRUE(listening_on(first));
  EXPECT_TRUE(wait_until([&] { return !shared->error_message->read().has_value(); }));
  EXPECT_EQ(get("/next").status, 200);
  std::vector<std::string> lines = lines_of(GetCapturedStdout());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), retrying), 1);
  EXPECT_FALSE(accepts_connections(second));
}

TEST_F(WebServerTest, RetriesThatGiveUpSaySoAndTheNextPortIsTaken) {
  const std::uint16_t first = unused_port();
  ASSERT_NO_FATAL_FAILURE(start_server(true, first, 1500ms));
  const std::uint16_t second = unused_port();
  send_port(second);
  ASSERT_TRUE(listening_on(second));
  asio::io_context context;
  asio::ip::tcp::acceptor holder(context, {asio::ip::address_v4::any(), first});
  CaptureStderr();
  send_port(first);
  const std::string failure = "Failed to start server on port " + std::to_string(first) +
                              " after retrying for 2 seconds: " +
                              boost::system::error_code(asio::error::address_in_use).message();
  ASSERT_TRUE(wait_until([&] { return shared->error_message->read() == failure; }));
  EXPECT_EQ(GetCapturedStderr(), failure + "\n");
  const std::uint16_t third = unused_port();
  send_port(third);
  ASSERT_TRUE(listening_on(third));
  EXPECT_EQ(shared->error_message->read(), std::nullopt);
}

// Windows refuses to bind a port again while connections accepted on it
// last (and, on some systems, while closed ones wait out TIME_WAIT).
TEST_F(WebServerTest, BackAndForthWithAKeepAliveConnectionEndsOnTheFirstPort) {
  const std::uint16_t first = unused_port();
  ASSERT_NO_FATAL_FAILURE(start_server(true, first));
  const std::uint16_t second = unused_port();
  auto back_and_forth = [&] {
    send_port(second);
    ASSERT_TRUE(listening_on(second));
    send_port(first);
    ASSERT_TRUE(listening_on(first, kRebindPatience));
    EXPECT_TRUE(wait_until([&] { return !shared->error_message->read().has_value(); }));
    EXPECT_EQ(get("/next").status, 200);
  };
  {
    KeepAliveClient phone(first);
    ASSERT_EQ(phone.status, 404u);
    back_and_forth();
  }
  back_and_forth();
}

// What the server on `port` sends back for `raw`, read until it closes the
// connection.
std::string exchange_raw(std::uint16_t port, const std::string& raw) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  boost::system::error_code error;
  asio::write(socket, asio::buffer(raw), error);
  std::string answer;
  std::array<char, 1024> chunk{};
  while (!error) answer.append(chunk.data(), socket.read_some(asio::buffer(chunk), error));
  return answer;
}

TEST_F(WebServerTest, RequestsThatCannotBeServedGetTheirStatusAndAClose) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  struct Case {
    std::string raw;
    std::string status_line;
  };
  const Case cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /next HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /next HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /next HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      // A body whose end the server cannot find must not run anything.
      {"GET /next HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /next HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /next HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    std::string answer = exchange_raw(port, c.raw);
    EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << c.raw.substr(0, 80) << "\n" << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << answer;
  }
  // A chunked body is fine: the command runs.
  EXPECT_TRUE(exchange_raw(port, "GET /next HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(get("/next").status, 200);
  EXPECT_EQ(commands_received(), (std::vector<std::string>{"STAT", "NEXT", "NEXT"}));
}

// Status, content type and body of a raw answer.
struct RawReply {
  int status = 0;
  std::string content_type;
  std::string cache_control;
  std::string body;
};

// The value of the field `name` in an answer's head, as the server spells it.
std::string field_of(const std::string& head, const std::string& name) {
  std::size_t field = head.find("\r\n" + name + ": ");
  if (field == std::string::npos) return {};
  std::size_t start = field + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

RawReply parse_raw(const std::string& answer) {
  RawReply reply;
  if (answer.size() > 12) reply.status = std::stoi(answer.substr(9, 3));
  std::size_t head_end = answer.find("\r\n\r\n");
  std::string head = answer.substr(0, head_end);
  reply.content_type = field_of(head, "Content-Type");
  reply.cache_control = field_of(head, "Cache-Control");
  if (head_end != std::string::npos) reply.body = answer.substr(head_end + 4);
  return reply;
}

// GET `path` on `port` with exactly `header_lines`, each ending in CRLF.
RawReply get_with(std::uint16_t port, const std::string& path, const std::string& header_lines) {
  return parse_raw(
      exchange_raw(port, "GET " + path + " HTTP/1.1\r\n" + header_lines + "Connection: close\r\n\r\n"));
}

struct OriginCase {
  std::string headers;
  std::string_view refusal;
  int status = 403;
};

constexpr std::string_view kCrossSite =
    "Refused: a page of another web site sent this request through the browser; open the address yourself to "
    "control the slides";
constexpr std::string_view kForeignHost =
    "Refused: the request names a host that is not this computer; use this computer's IP address or name";
constexpr std::string_view kSpeculative =
    "Refused: the browser asked for this ahead of you (prefetch, prerender or preview); open the address to "
    "control the slides";

// What Chromium sends when it prerenders an address being typed, or one that
// a page's speculation rules name, but for the purpose.
const std::string kTypedNavigation =
    "Host: 127.0.0.1\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";

TEST_F(WebServerTest, RequestsFromOtherSitesForOtherHostsOrAheadOfTheUserAreRefusedBeforeAnythingRuns) {
  std::filesystem::path answer = directory.path() / "answer";
  ScopedEnvironment hold{"KESTA_FAKE_HOLD", answer.string()};
  ASSERT_NO_FATAL_FAILURE(start_server());
  shared->error_message->store("earlier message");
  const OriginCase refused[] = {
      {"Host: evil.test:3002\r\n", kForeignHost},
      {"Host: EVIL.TEST.:3002\r\n", kForeignHost},
      {"Host: 127.0.0.1:3002\r\nHost: evil.test:3002\r\n", kForeignHost},
      {"Host: evil.test:3002\r\nSec-Fetch-Site: same-origin\r\n", kForeignHost},
      {"Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n",
       kCrossSite},
      {"Host: 127.0.0.1\r\nSec-Fetch-Site: CROSS-SITE\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n",
       kCrossSite},
      {"Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n",
       kCrossSite},
      {"Host: 127.0.0.1\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", kCrossSite},
      {kTypedNavigation + "Sec-Purpose: prefetch;prerender\r\n", kSpeculative, 503},
      {kTypedNavigation + "sec-purpose:  PREFETCH \r\n", kSpeculative, 503},
      {"Host: 127.0.0.1\r\nSec-Purpose: other, Prefetch ; prerender\r\n", kSpeculative, 503},
      {"Host: 127.0.0.1\r\nPurpose: prefetch\r\n", kSpeculative, 503},
      {"Host: 127.0.0.1\r\nPURPOSE: Preview\r\n", kSpeculative, 503},
      {"Host: 127.0.0.1\r\nX-Purpose: \tpreview\r\n", kSpeculative, 503},
      {"Host: 127.0.0.1\r\nX-Moz: PREFETCH\r\n", kSpeculative, 503},
  };
  for (const std::string path : {"/next", "/previous", "/slide/3", "/first", "/last", "/boot"}) {
    for (const OriginCase& c : refused) {
      RawReply reply = get_with(port, path, c.headers);
      EXPECT_EQ(reply.status, c.status) << path << "\n" << c.headers;
      EXPECT_EQ(reply.body, c.refusal) << path << "\n" << c.headers;
      EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8") << path << "\n" << c.headers;
      EXPECT_EQ(reply.cache_control, "no-store") << path << "\n" << c.headers;
    }
  }
  // What would be a 404 stays one.
  const std::string evil = "Host: evil.test\r\nSec-Fetch-Site: cross-site\r\n";
  EXPECT_EQ(get_with(port, "/Next", evil).status, 404);
  EXPECT_EQ(get_with(port, "/slide/abc", evil).body, R"(can not parse "abc" to a u32)");
  EXPECT_EQ(get_with(port, "/Next", kTypedNavigation + "Sec-Purpose: prefetch\r\n").status, 404);
  EXPECT_TRUE(exchange_raw(port, "POST /next HTTP/1.1\r\n" + evil + "Connection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 404 Not Found\r\n"));

  EXPECT_EQ(commands_received(), std::vector<std::string>{"STAT"});
  EXPECT_EQ(shared->error_message->read(), "earlier message");

  // Refusing never queues: it answers while a remote command holds the turn.
  auto in_flight = std::async(std::launch::async, [&] { return get("/first"); });
  ASSERT_TRUE(wait_until([&] { return commands_received().size() == 2; }));
  auto reply = std::async(std::launch::async, [&] { return get_with(port, "/next", refused[0].headers); });
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reply.get().status, 403);
  std::ofstream{answer}.put('\n');
  EXPECT_EQ(in_flight.get().status, 200);

  // The navigation itself, once the person presses Enter, runs it once.
  EXPECT_EQ(get_with(port, "/next", kTypedNavigation).status, 200);
  EXPECT_EQ(commands_received(), (std::vector<std::string>{"STAT", "FIRST", "NEXT"}));
}

TEST_F(WebServerTest, RequestsFromThisMachinesOwnAddressesAndPeopleRun) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  const std::string host_name = asio::ip::host_name();
  const std::string accepted[] = {
      "",
      "Host: \r\n",
      "Host: 127.0.0.1:3002\r\n",
      "Host: [::1]:3002\r\n",
      "Host: LOCALHOST.:3002\r\n",
      "Host: " + host_name + ":3002\r\n",
      "Host: " + host_name.substr(0, host_name.find('.')) + ".local.\r\n",
      "Host: 127.0.0.1\r\nSec-Fetch-Site: none\r\nSec-Fetch-Site: none\r\n",
      "Host: 127.0.0.1\r\nSec-Fetch-Site: SAME-ORIGIN\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n",
      "Host: 127.0.0.1\r\nSec-Fetch-Site: same-site\r\n",
      // Someone clicked a link to the remote control on another site.
      "Host: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-User: ?1\r\n"
      "Sec-Fetch-Dest: document\r\n",
  };
  for (const std::string& headers : accepted) {
    RawReply reply = get_with(port, "/next", headers);
    EXPECT_EQ(reply.status, 200) << headers;
    EXPECT_EQ(reply.body, "") << headers;
  }
  std::vector<std::string> expected(std::size(accepted) + 1, "NEXT");
  expected.front() = "STAT";
  EXPECT_EQ(commands_received(), expected);
}

TEST_F(WebServerTest, ALateAnswerGives500AtTheDeadlineAndTheCommandFinishesBehind) {
  ScopedEnvironment delay{"KESTA_FAKE_DELAY_MS", "4000"};
  ASSERT_NO_FATAL_FAILURE(start_server());
  auto asked = std::chrono::steady_clock::now();
  HttpReply late = get("/next");
  auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(late.status, 500);
  EXPECT_EQ(late.body, "Error: The presentation application did not answer in time (waited 2 seconds)");
  EXPECT_GE(waited, kShortDeadlines.command);
  EXPECT_LT(waited, 4s);  // before the connector answered
  EXPECT_EQ(shared->error_message->read(), late.body);

  // The caller was let go; the slideshow is still busy with NEXT.
  HttpReply meanwhile = get("/previous");
  EXPECT_EQ(meanwhile.status, 500);
  EXPECT_EQ(meanwhile.body, "No slideshow available");

  // Once NEXT is answered, the slideshow is back and the message says so.
  ASSERT_TRUE(wait_until([this] { return !shared->error_message->read().has_value(); }, 5s));
  EXPECT_EQ(commands_received(), (std::vector<std::string>{"STAT", "NEXT"}));
}

TEST_F(WebServerTest, ARequestQueuedBehindALateOneHasItsTurnAtTheLateOnesDeadline) {
  ScopedEnvironment delay{"KESTA_FAKE_DELAY_MS", "4000"};
  ASSERT_NO_FATAL_FAILURE(start_server());
  auto asked = std::chrono::steady_clock::now();
  auto late = next_in_flight();
  HttpReply queued = get("/previous");
  auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(queued.status, 500);
  EXPECT_EQ(queued.body, "No slideshow available");
  EXPECT_GE(waited, kShortDeadlines.command);
  EXPECT_LT(waited, 4s);  // before the late one's connector answered
  EXPECT_EQ(late.get().status, 500);

  ASSERT_TRUE(wait_until([this] { return !shared->error_message->read().has_value(); }, 5s));
  EXPECT_EQ(commands_received(), (std::vector<std::string>{"STAT", "NEXT"}));
}

TEST_F(WebServerTest, BootMayTakeLongerThanOtherCommands) {
  ScopedEnvironment delay{"KESTA_FAKE_DELAY_MS", "4000"};
  ASSERT_NO_FATAL_FAILURE(start_server());
  EXPECT_EQ(get("/boot").status, 200);
  EXPECT_EQ(commands_received(), (std::vector<std::string>{"STAT", "BOOT"}));
}

TEST_F(WebServerTest, AQueuedRequestWhoseClientLeftRunsNothing) {
  ScopedEnvironment delay{"KESTA_FAKE_DELAY_MS", "1000"};
  ASSERT_NO_FATAL_FAILURE(start_server());
  auto in_flight = next_in_flight();
  {
    asio::io_context context;
    asio::ip::tcp::socket impatient(context);
    impatient.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    asio::write(impatient, asio::buffer(std::string("GET /next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    ASSERT_TRUE(waiting_in_line(1));
  }  // gives up while the first command runs
  EXPECT_EQ(in_flight.get().status, 200);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(commands_received(), (std::vector<std::string>{"STAT", "NEXT"}));
  EXPECT_EQ(get("/next").status, 200);
}

// A raw request on a connection of its own, answered or not: what a phone
// whose tap waits in line holds. It asks to keep the connection, as browsers
// do, unless `headers` say otherwise; `after` goes out right behind it.
struct WaitingTap {
  WaitingTap(std::uint16_t port, const std::string& path, const std::string& headers = "",
             const std::string& after = "")
      : socket(context) {
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    asio::write(socket, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n" + after));
  }
  // The status of the one answer it got; 0 for none.
  int status() {
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    boost::system::error_code error;
    http::read(socket, buffer, response, error);
    return error ? 0 : response.result_int();
  }
  void hang_up() { socket.close(); }
  void reset() {
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
  }
  void stop_sending() { socket.shutdown(asio::ip::tcp::socket::shutdown_send); }

  asio::io_context context;
  asio::ip::tcp::socket socket;
};

// A remote command runs (held by the fake connector until released) while a
// second one waits in line for its turn; then something else happens.
class OwnerRulesTest : public WebServerTest {
 public:
  std::filesystem::path hold_path = directory.path() / "hold";
  ScopedEnvironment hold{"KESTA_FAKE_HOLD", hold_path.string()};
  std::optional<WaitingTap> second;
  std::string window;  // what a window command got
  std::map<std::string, std::filesystem::path> logs;  // each further connector's

  void release() { std::ofstream{hold_path}.put('\n'); }

  // A test that ended early leaves no command held for the fake's minute.
  void TearDown() override {
    release();
    WebServerTest::TearDown();
  }

  // A fake connector that logs to a file of its own, `name`.
  Result<Connector> fake_named(const std::string& name) {
    logs[name] = directory.path() / name;
    ScopedEnvironment own_log{"KESTA_FAKE_LOG", logs[name].string()};
    ScopedEnvironment ended{"KESTA_FAKE_ENDED", (directory.path() / (name + ".ended")).string()};
    return launch_fake();
  }
  // Installs a fake connector named `name`, as a switch does, or as
  // start-up's late first slideshow does (`as_first`).
  void install_fake(const std::string& name, bool as_first = false) {
    Result<Connector> connector = fake_named(name);
    ASSERT_OK(connector);
    shared->owner->install(Slideshow(std::move(*connector)), as_first ? SlideshowSource::StartUp : SlideshowSource::Switch);
  }

  bool released(const std::string& name) {
    return wait_until([&] { return std::filesystem::exists(directory.path() / (name + ".ended")); });
  }

  // The commands each connector received: "main" is the first slideshow's.
  std::map<std::string, std::vector<std::string>> show() {
    std::map<std::string, std::vector<std::string>> received{{"main", commands_received()}};
    for (const auto& [name, path] : logs) {
      for (const std::string& line : lines_of(read_file(path))) {
        received[name].push_back(line.substr(12, line.size() - 14));
      }
    }
    return received;
  }
};

using Show = std::map<std::string, std::vector<std::string>>;

struct Interleaving {
  std::string name;
  // What happens while the first command runs and the second waits.
  std::function<void(OwnerRulesTest&)> meanwhile;
  // Released after the callers were answered (their deadline has passed),
  // not before.
  bool release_late = false;
  int first;
  int second;  // 0: its client hung up and got nothing
  std::string window = {};
  Show show;
};

// Names the row in the test's name.
void PrintTo(const Interleaving& row, std::ostream* out) { *out << row.name; }

class OwnerRulesTableTest : public OwnerRulesTest, public ::testing::WithParamInterface<Interleaving> {};

const std::string kNoSlideshow = "No slideshow available";

const Interleaving kInterleavings[] = {
    {.name = "AWindowCommandFindsTheSlideshowOutAndTheLineGoesOn",
     .meanwhile =
         [](OwnerRulesTest& test) {
           Result<void> done = test.run_window_command(*test.shared, Command{CommandKind::Prev});
           test.window = done ? "done" : done.error().text;
         },
     .first = 200,
     .second = 200,
     .window = kNoSlideshow,
     .show = {{"main", {"STAT", "FIRST", "NEXT"}}}},
    {.name = "ASwitchTakesTheNextTurnAndStartUpsLateFirstSlideshowStaysOut",
     .meanwhile =
         [](OwnerRulesTest& test) {
           ASSERT_NO_FATAL_FAILURE(test.install_fake("switched"));
           ASSERT_NO_FATAL_FAILURE(test.install_fake("late", true));
         },
     .first = 200,
     .second = 200,
     .show = {{"main", {"STAT", "FIRST"}}, {"switched", {"STAT", "NEXT"}}, {"late", {"STAT"}}}},
    {.name = "TheOneBeforeOutlivesItsDeadlineAndTheSlideshowIsStillOut",
     .meanwhile = [](OwnerRulesTest&) {},
     .release_late = true,
     .first = 500,
     .second = 500,
     .show = {{"main", {"STAT", "FIRST"}}}},
    {.name = "ItsClientHangsUpAndNothingRuns",
     .meanwhile = [](OwnerRulesTest& test) { test.second->hang_up(); },
     .first = 200,
     .second = 0,
     .show = {{"main", {"STAT", "FIRST"}}}},
    {.name = "TheServerStopsAndItStillRunsBeforeTheServerGoes",
     .meanwhile = [](OwnerRulesTest& test) { test.send_port(unused_port()); },
     .first = 200,
     .second = 200,
     .show = {{"main", {"STAT", "FIRST", "NEXT"}}}},
    {.name = "TwoInstallationsLeaveTheNewerAndTheFirstCommandsSlideshowGoes",
     .meanwhile =
         [](OwnerRulesTest& test) {
           ASSERT_NO_FATAL_FAILURE(test.install_fake("older"));
           ASSERT_NO_FATAL_FAILURE(test.install_fake("newer"));
           EXPECT_TRUE(test.released("older"));
         },
     .first = 200,
     .second = 200,
     .show = {{"main", {"STAT", "FIRST"}}, {"older", {"STAT"}}, {"newer", {"STAT", "NEXT"}}}},
};

// Each row: what every caller gets, what the show did, and that the message
// tells what happened last once everything has settled.
TEST_P(OwnerRulesTableTest, ARemoteCommandWaitingInLineMeets) {
  const Interleaving& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_server());
  auto first = std::async(std::launch::async, [this] { return get("/first"); });
  ASSERT_TRUE(wait_until([this] { return commands_received().size() == 2; }));
  second.emplace(port, "/next");
  ASSERT_TRUE(waiting_in_line(1));
  ASSERT_NO_FATAL_FAILURE(row.meanwhile(*this));
  if (!row.release_late) release();
  HttpReply first_reply = first.get();
  int second_status = row.second == 0 ? 0 : second->status();
  if (row.release_late) release();

  EXPECT_EQ(first_reply.status, row.first);
  EXPECT_EQ(second_status, row.second);
  EXPECT_EQ(window, row.window);
  if (row.first == 500) {
    EXPECT_EQ(first_reply.body, "Error: " + late_answer_text(kShortDeadlines.command));
  }
  // The last outcome is the first command's, which succeeded in the end.
  EXPECT_TRUE(wait_until([this] { return show()["main"].size() >= 2 && !shared->error_message->read(); }));
  std::this_thread::sleep_for(300ms);  // anything that would still run
  EXPECT_EQ(show(), row.show);
  EXPECT_EQ(shared->error_message->read(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Interleavings, OwnerRulesTableTest, ::testing::ValuesIn(kInterleavings),
                         [](const auto& info) { return info.param.name; });

// A stop whose grace period ends while requests wait in line and their
// clients hang up: the owner looks at each connection when its turn comes
// and finds it closed. Nothing that waited runs; the owner goes on serving.
TEST_F(OwnerRulesTest, AStopPastItsGraceWhileClientsInLineHangUpRunsNoneOfThem) {
  Result<Connector> connector = launch_fake();
  ASSERT_OK(connector);
  shared = std::make_shared<SharedSlideApp>(make_slide_app(Slideshow(std::move(*connector)), kShortDeadlines));
  std::weak_ptr<HttpServer> gone_server;
  {
    auto bound = HttpServer::bind(io(), 0, remote_control(shared->owner));
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    std::shared_ptr<HttpServer> server = *bound;
    gone_server = server;
    asio::post(io(), [server] { server->start([] {}); });

    auto first = std::async(std::launch::async, [&] { return http_request(server->port(), "/first"); });
    ASSERT_TRUE(wait_until([this] { return commands_received().size() == 2; }));
    std::vector<std::unique_ptr<WaitingTap>> waiting;
    for (int tap = 0; tap < 8; ++tap) waiting.push_back(std::make_unique<WaitingTap>(server->port(), "/next"));
    ASSERT_TRUE(waiting_in_line(waiting.size()));
    for (std::size_t tap = 0; tap < waiting.size(); tap += 2) waiting[tap]->hang_up();
    asio::co_spawn(io(), server->stop(300ms), asio::use_future).get();
    for (std::size_t tap = 1; tap < waiting.size(); tap += 2) EXPECT_EQ(waiting[tap]->status(), 0);
    release();
    EXPECT_FALSE(first.get().has_value());  // cut off with the stop
  }
  // Every connection ends once its request has its outcome.
  EXPECT_TRUE(wait_until([&] { return gone_server.expired(); }));
  EXPECT_EQ(commands_received(), (std::vector<std::string>{"STAT", "FIRST"}));
  EXPECT_TRUE(run_window_command(*shared, Command{CommandKind::Next}).has_value());
  shared.reset();  // no server loop to end
}

// What a client may do to its connection while its request waits in line,
// and whether its command then runs when its turn comes.
TEST_F(OwnerRulesTest, AClientInLineHasGoneWhenItClosesOrResetsButNotWhenItOnlyStopsSending) {
  struct Case {
    std::string what;
    std::string path;
    std::string headers;
    std::string after;  // sent right behind the request
    std::function<void(WaitingTap&)> then;
    int status;  // 0: gone, nothing ran and nothing came back
  };
  const Case cases[] = {
      {"keeps the connection, then closes it", "/slide/1", "", "", [](WaitingTap& tap) { tap.hang_up(); }, 0},
      {"resets the connection", "/slide/2", "", "", [](WaitingTap& tap) { tap.reset(); }, 0},
      {"asks for a close and stops sending, as nc -N does", "/slide/3", "Connection: close\r\n", "",
       [](WaitingTap& tap) { tap.stop_sending(); }, 200},
      {"sends more bytes, then stops sending", "/slide/4", "", "X", [](WaitingTap& tap) { tap.stop_sending(); }, 200},
  };
  ASSERT_NO_FATAL_FAILURE(start_server());
  auto first = std::async(std::launch::async, [this] { return get("/first"); });
  ASSERT_TRUE(wait_until([this] { return commands_received().size() == 2; }));
  std::vector<std::unique_ptr<WaitingTap>> taps;
  for (const Case& c : cases) {
    taps.push_back(std::make_unique<WaitingTap>(port, c.path, c.headers, c.after));
    ASSERT_TRUE(waiting_in_line(taps.size())) << c.what;
    c.then(*taps.back());
  }
  release();
  EXPECT_EQ(first.get().status, 200);
  for (std::size_t i = 0; i < taps.size(); ++i) {
    if (cases[i].status != 0) {
      EXPECT_EQ(taps[i]->status(), cases[i].status) << cases[i].what;
    }
  }
  EXPECT_TRUE(wait_until([this] { return commands_received().size() == 4; }));
  EXPECT_EQ(commands_received(), (std::vector<std::string>{"STAT", "FIRST", "GOTO 3", "GOTO 4"}));
}

// The race that a stop can win on one thread: a request's head is read as
// soon as its connection is served (it came with the connection), its
// completion is queued, and the stop's close of idle connections runs
// first. The test drives an io_context of its own one step at a time, so
// that exactly this order happens: the order of epoll's reactor; Windows
// completes reads through a completion port, in an order of its own.
#ifndef _WIN32
TEST_F(WebServerTest, AnIdleCloseRightAfterARequestsHeadWasReadRunsNothing) {
  asio::io_context io_context(1);
  std::optional<Result<Connector>> launched;
  asio::co_spawn(
      io_context,
      [&]() -> asio::awaitable<void> {
        launched.emplace(co_await Connector::launch(testing::fake_connector_path(), io_context.get_executor()));
      },
      asio::detached);
  io_context.run_for(10s);  // until the self-test has its answer
  ASSERT_TRUE(launched.has_value()) << "the fake connector never answered its self-test";
  io_context.restart();
  Result<Connector> connector = std::move(*launched);
  ASSERT_OK(connector);
  auto message = std::make_shared<MessageSlot>();
  auto owner = std::make_shared<SlideshowOwner>(io_context.get_executor(), Slideshow(std::move(*connector)), message,
                                                kShortDeadlines);
  int heads_handed_on = 0;
  HttpHandler remote = remote_control(owner);
  auto counted = [&, remote](const HttpRequest& request, ClientGone client_gone) {
    ++heads_handed_on;
    return remote(request, std::move(client_gone));
  };
  auto bound = HttpServer::bind(io_context.get_executor(), 0, counted);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  std::shared_ptr<HttpServer> server = *bound;
  server->start([] {});

  asio::io_context client_context;
  asio::ip::tcp::socket client(client_context);
  client.connect({asio::ip::make_address_v4("127.0.0.1"), server->port()});
  asio::write(client, asio::buffer(std::string("GET /next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  // One step: the accept, which queues the connection's service.
  io_context.poll_one();
  // Queued behind it: the service reads the head at once and queues its
  // completion, behind the stop.
  bool stopped = false;
  asio::co_spawn(io_context, server->stop(2s), [&](std::exception_ptr) { stopped = true; });
  while (!stopped && io_context.run_one_for(5s) > 0) {
  }
  ASSERT_TRUE(stopped);
  ASSERT_EQ(heads_handed_on, 1) << "the stop closed the connection before its head was read";

  std::array<char, 64> answer{};
  boost::system::error_code error;
  std::size_t length = client.read_some(asio::buffer(answer), error);
  EXPECT_EQ(length, 0u) << std::string(answer.data(), length);
  io_context.run_for(200ms);  // anything that would still run
  EXPECT_EQ(commands_received(), std::vector<std::string>{"STAT"});
  EXPECT_EQ(message->read(), std::nullopt);
}
#endif

// Descriptors are a POSIX matter; the Windows process tests check the
// handles a connector inherits.
#ifndef _WIN32
TEST_F(WebServerTest, ConnectorsInheritNoSocketOfTheServer) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  // A client connection held open, so the server has an accepted socket too.
  asio::io_context context;
  boost::beast::tcp_stream client(context);
  client.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  http::request<http::empty_body> request{http::verb::get, "/next", 11};
  http::write(client, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(client, buffer, response);
  ASSERT_EQ(response.result_int(), 200u);

  Result<Connector> connector = launch_fake();
  ASSERT_OK(connector);
  EXPECT_EQ(send(*connector, "FDS"), nlohmann::json({0, 1, 2}));
}
#endif

}  // namespace
}  // namespace kesta
