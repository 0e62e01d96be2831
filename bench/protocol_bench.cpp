// Measures the road of one remote-control command on loopback, with an
// instant fake connector, and prints one table:
//   - round trips to the connector alone as a command makes them, awaited on
//     the I/O thread, which the answer wakes (a floor), and as a task of the
//     window's runtime awaits them;
//   - HTTP round trips to a route that does nothing, on the same server stack
//     (the other floor);
//   - GET /next round trips over one keep-alive connection;
//   - commands per second over 16 keep-alive connections, and requests per
//     second to the do-nothing route over as many (the ceiling that the
//     server stack and this host allow any route);
//   - resident memory before and after 100 000 requests.
// The program's own diagnostic lines go to /dev/null while it measures.
// With --short it makes a small fraction of the requests: the thread
// sanitizer's leg runs it so, for the paths it takes, not for its figures.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "io_thread.hpp"
#include "diagnostics.hpp"
#include "http_server.hpp"
#include "slide_app.hpp"
#include "web_server.hpp"

namespace {

using namespace kesta;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr int kConnections = 16;

// How many requests each part makes.
struct Sizes {
  int round_trips;  // of each kind, over all rounds
  int rounds;
  int warm_up;  // over the 16 connections
  int load_requests;
};
constexpr Sizes kFullRun{.round_trips = 20'000, .rounds = 20, .warm_up = 10'000, .load_requests = 100'000};
constexpr Sizes kShortRun{.round_trips = 400, .rounds = 4, .warm_up = 160, .load_requests = 1'600};

// What the measurement cannot go on without: a failure ends the run, with
// its text on standard error, which the table's redirection leaves alone.
template <class T>
T needed(Result<T> result) {
  if (!result) {
    print_error_line(result.error().text);
    std::abort();
  }
  return std::move(*result);
}

double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1))];
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Each adds `count` samples, in microseconds, to `samples`.

// Round trips to `connector`, awaited by a coroutine of `executor`.
void awaited_round_trips(const asio::any_io_executor& executor, Connector& connector, int count,
                         std::vector<double>& samples) {
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
          auto started = Clock::now();
          Result<nlohmann::json> answer = co_await connector.send_command("NEXT");
          samples.push_back(Micros(Clock::now() - started).count());
          if (!answer) std::abort();
        }
      },
      asio::use_future)
      .get();
}

// One keep-alive connection, kept across the rounds.
struct KeepAliveClient {
  explicit KeepAliveClient(std::uint16_t port) : stream(context) {
    stream.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    stream.socket().set_option(asio::ip::tcp::no_delay(true));
  }

  void round_trips(const std::string& target, int count, std::vector<double>& samples) {
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    for (int i = 0; i < count; ++i) {
      auto started = Clock::now();
      http::write(stream, request);
      http::response<http::string_body> response;
      http::read(stream, buffer, response);
      samples.push_back(Micros(Clock::now() - started).count());
      if (response.result_int() != 200) std::abort();
    }
  }

  asio::io_context context;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
};

asio::awaitable<void> load_client(std::uint16_t port, std::string target, int requests) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                asio::use_awaitable);
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  beast::flat_buffer buffer;
  for (int i = 0; i < requests; ++i) {
    co_await http::async_write(stream, request, asio::use_awaitable);
    http::response<http::string_body> response;
    co_await http::async_read(stream, buffer, response, asio::use_awaitable);
    if (response.result_int() != 200) std::abort();
  }
}

double requests_per_second(std::uint16_t port, const std::string& target, int total) {
  asio::io_context context;
  for (int i = 0; i < kConnections; ++i)
    asio::co_spawn(context, load_client(port, target, total / kConnections), asio::detached);
  auto started = Clock::now();
  context.run();
  return total / std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
  const Sizes sizes = argc == 2 && std::string_view(argv[1]) == "--short" ? kShortRun : kFullRun;
  // Keep the table's stream; send the program's diagnostics nowhere.
  std::FILE* table = fdopen(dup(STDOUT_FILENO), "w");
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);

  auto runtime = std::make_shared<Runtime>(std::max(2u, std::thread::hardware_concurrency()));
  // The floors' own connectors, beside the remote control's.
  IoExecutor io = needed(io_thread());
  Connector awaited_connector = needed(block_on(*runtime, Connector::launch(KESTA_FAKE_CONNECTOR, io)));
  Connector command_connector = needed(block_on(*runtime, Connector::launch(KESTA_FAKE_CONNECTOR, io)));

  // The remote control, in front of its own instant connector.
  Connector fake = needed(block_on(*runtime, Connector::launch(KESTA_FAKE_CONNECTOR, io)));
  auto shared =
      std::make_shared<SharedSlideApp>(SharedSlideApp::make(runtime, io, Slideshow(std::move(fake)), 0));
  // Told the port the system chose when it listens, so that the measured
  // connection meets a server that is ready.
  std::promise<std::uint16_t> listening;
  asio::co_spawn(io,
                 run_server(shared, shared->port_sender.subscribe(), kRebindPatience,
                            [&listening](std::uint16_t port) { listening.set_value(port); }),
                 asio::detached);

  // The same server stack, on the same thread, with a route that does nothing.
  auto noop = HttpServer::bind(io, 0, [](const HttpRequest&, ClientGone) -> asio::awaitable<HttpResponse> {
    co_return HttpResponse{http::status::ok, 11};
  });
  if (!noop) {
    print_error_line(noop.error().message());
    std::abort();
  }
  asio::post(io, [server = *noop] { server->start([] {}); });
  const std::uint16_t remote_port = listening.get_future().get();
  const std::uint16_t noop_port = (*noop)->port();

  // The floors and the one-connection path take turns, so that the
  // machine's drift during the run weighs on all of them alike.
  std::vector<double> awaited, connector, noop_http, next;
  KeepAliveClient noop_client(noop_port);
  KeepAliveClient remote_client(remote_port);
  const int per_round = sizes.round_trips / sizes.rounds;
  for (int round = 0; round < sizes.rounds; ++round) {
    awaited_round_trips(runtime->get_executor(), awaited_connector, per_round, awaited);
    awaited_round_trips(io, command_connector, per_round, connector);
    noop_client.round_trips("/anything", per_round, noop_http);
    remote_client.round_trips("/next", per_round, next);
  }

  requests_per_second(remote_port, "/next", sizes.warm_up);  // so that memory is measured in steady state
  long before = resident_kib();
  double rate = requests_per_second(remote_port, "/next", sizes.load_requests);
  long after = resident_kib();
  double noop_rate = requests_per_second(noop_port, "/anything", sizes.load_requests);

  double floor_connector = percentile(connector, 0.5);
  double floor_http = percentile(noop_http, 0.5);
  double next_median = percentile(next, 0.5);
  std::fprintf(table, "| measure | value | target |\n|---|---|---|\n");
  std::fprintf(table, "| connector round trip as a command makes it, median (floor) | %.1f us | |\n", floor_connector);
  std::fprintf(table, "| connector round trip awaited by a runtime task (send_command), median | %.1f us | |\n",
               percentile(awaited, 0.5));
  std::fprintf(table, "| HTTP round trip to a do-nothing route, median (floor) | %.1f us | |\n", floor_http);
  std::fprintf(table, "| GET /next, one keep-alive connection, median | %.1f us | <= %.1f us (1.5 x floors) |\n",
               next_median, 1.5 * (floor_connector + floor_http));
  std::fprintf(table, "| GET /next, one keep-alive connection, 99th percentile | %.1f us | |\n", percentile(next, 0.99));
  std::fprintf(table, "| do-nothing route over %d connections (ceiling) | %.0f requests/s | |\n", kConnections,
               noop_rate);
  std::fprintf(table, "| GET /next over %d connections | %.0f commands/s (%.2f x ceiling) | >= 0.30 x ceiling |\n",
               kConnections, rate, rate / noop_rate);
  std::fprintf(table, "| resident memory before / after %d requests | %ld / %ld KiB (%+ld KiB) | growth < 1024 KiB |\n",
               sizes.load_requests, before, after, after - before);
  std::fflush(table);
  std::_Exit(0);
}
