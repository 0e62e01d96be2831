#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "asio.hpp"
#include "client_gone.hpp"
#include "error.hpp"

namespace kesta {

namespace beast = boost::beast;
namespace http = beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// Answers one request. Runs on the worker thread of the request's connection
// and may suspend for as long as it needs; it never blocks that thread.
// `client_gone` tells, from then until the handler returns, whether the
// client has closed or reset its connection meanwhile.
using HttpHandler = std::function<asio::awaitable<HttpResponse>(const HttpRequest&, ClientGone client_gone)>;

// How the server reads a request: Beast's parser, whose default limits
// bound the head (8 KiB) and the body (1 MiB).
using RequestParser = http::request_parser<http::string_body>;

// A head just read whose body the server cannot frame: Transfer-Encoding
// with anything but chunked coding alone gives bad_transfer_encoding, since
// the request could not be taken as complete.
boost::system::error_code check_framing(const RequestParser& parser);

// What the server answers, before it closes the connection, when a request
// cannot be read as sent (`error`, from the parser or check_framing): 400,
// 431 for a head over its limit, 413 for a body over its limit. None when
// the failure is the connection's own (closed, cut short, timed out).
std::optional<HttpResponse> rejection_of(const boost::system::error_code& error);

// Makes a handler's `response` to `request` ready to send: the request's
// version, its keep-alive unless the server is `stopping`, the length.
void finish_response(HttpResponse& response, const HttpRequest& request, bool stopping);

// Limits of the HTTP server.
struct HttpSettings {
  static constexpr int kListenBacklog = 1024;
  static constexpr std::size_t kMaxConnectionsPerWorker = 25'600;
  static constexpr std::chrono::seconds kKeepAlive{5};         // idle between requests
  static constexpr std::chrono::seconds kRequestHead{5};       // to receive a request's head
  static constexpr std::chrono::seconds kDisconnect{1};        // to finish closing
  static constexpr std::chrono::seconds kWriteResponse{30};    // a client that never reads
  static constexpr std::chrono::seconds kGracefulStop{30};     // for requests in progress
  // After an accept that failed for want of descriptors or memory (or for a
  // cause unknown), before the next one: connections that end meanwhile free
  // what it needs, and an error that persists does not spin the processor.
  static constexpr std::chrono::milliseconds kAcceptPause{100};
};

// What a failed accept says about the listening socket.
enum class AcceptFailure {
  // The pending connection was reset or aborted, or its network failed:
  // accept the next one at once.
  PendingConnection,
  // Descriptors, memory or buffers ran short, or the cause is unknown: pause
  // for kAcceptPause, then go on accepting.
  Pause,
  // The listening socket was closed, cancelled or is no socket: the server ends.
  ListenerGone,
};
AcceptFailure classify_accept_failure(const boost::system::error_code& error);

// The threads that serve connections, one per logical processor (2 when that
// is unknown), each with its own single-threaded io_context. They live as
// long as this object, across every restart of the server, so a request
// whose command outlives its server can still finish on its own thread.
// Given `adopted`, the executor of a single-threaded io_context that someone
// else runs for longer, the first worker is that thread and the rest are
// threads of this object's own.
class HttpWorkers {
 public:
  using Executor = asio::io_context::executor_type;

  explicit HttpWorkers(std::optional<Executor> adopted = std::nullopt);
  HttpWorkers(const HttpWorkers&) = delete;
  HttpWorkers& operator=(const HttpWorkers&) = delete;
  ~HttpWorkers();

  std::size_t size() const { return executors_.size(); }
  Executor executor(std::size_t index) const { return executors_[index]; }

 private:
  using WorkGuard = asio::executor_work_guard<Executor>;
  std::vector<Executor> executors_;
  std::vector<std::unique_ptr<asio::io_context>> own_contexts_;
  std::vector<WorkGuard> guards_;
  std::vector<std::thread> threads_;
};

// One listening socket on 0.0.0.0 and the connections it accepted. The
// acceptor and the stop run on `control`, a strand of the caller's; each
// connection runs on a worker thread, with that worker's own handler.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  using HandlerFactory = std::function<HttpHandler()>;

  // Binds 0.0.0.0:`port` with the option that keeps the port the program's
  // own (platform::listening_port_option: SO_REUSEADDR on POSIX,
  // SO_EXCLUSIVEADDRUSE on Windows) and starts listening; fails with the
  // operating system's error. Calls `make_handler` once per worker.
  static std::expected<std::shared_ptr<HttpServer>, boost::system::error_code> bind(
      HttpWorkers& workers, asio::strand<asio::any_io_executor> control, std::uint16_t port,
      const HandlerFactory& make_handler);

  // The port it listens on: the one the system chose when bound to port 0.
  std::uint16_t port() const;

  // Accepts connections until stopped. A request that cannot be parsed is
  // answered 400 (431 for a head over 8 KiB, 413 for a body over 1 MiB)
  // and its connection closed; its handler never runs. While a handler
  // runs, its connection's worker watches the socket for the client closing
  // or resetting it (or stop() closing it) and marks the request's
  // ClientGone: the socket is touched on that worker alone. `on_end` runs on
  // `control` if the server ends by itself, which only a listening socket
  // that is no longer usable does: a failed accept of one connection never
  // ends it (see classify_accept_failure).
  void start(std::function<void()> on_end);

  // Stops accepting at once, closes idle connections, lets requests in
  // progress finish for at most `grace`, then closes what is left. Must run
  // on `control`.
  asio::awaitable<void> stop(std::chrono::milliseconds grace = HttpSettings::kGracefulStop);

  // Only for construction through bind().
  HttpServer(HttpWorkers& workers, asio::strand<asio::any_io_executor> control, asio::ip::tcp::acceptor acceptor,
             std::vector<HttpHandler> handlers);

 private:
  struct Connection;

  // Both take the server as a parameter, so that it lives as long as they
  // run, however late their bodies start.
  static asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer> self, std::function<void()> on_end);
  static asio::awaitable<void> serve(std::shared_ptr<HttpServer> self, std::shared_ptr<Connection> connection,
                                     std::size_t worker);
  // The worker with the fewest connections, or none when all are full.
  std::optional<std::size_t> choose_worker();
  // On `control`: when connections that ended have made another worker the
  // choice for the accept under way, cancels that accept, so that the next
  // connection is placed by the counts at its arrival.
  void choose_again_if_stale();
  // Takes the connection's reference to the server along, so that the
  // last one may go on the control strand, where the server's own timer and
  // acceptor belong, and not on a worker after the control runtime is gone.
  static void forget(std::shared_ptr<HttpServer> self, std::list<std::shared_ptr<Connection>>::iterator entry,
                     std::size_t worker);

  HttpWorkers& workers_;
  asio::strand<asio::any_io_executor> control_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<HttpHandler> handlers_;

  std::vector<std::atomic<std::size_t>> connection_counts_;
  std::mutex connections_mutex_;
  std::list<std::shared_ptr<Connection>> connections_;
  std::atomic<bool> stopping_{false};
  // Touched on `control` only.
  bool accepting_ = false;
  struct PendingAccept {
    std::optional<std::size_t> worker;  // its socket's; none when all were full
    bool cancelled_to_choose_again = false;
  };
  std::optional<PendingAccept> pending_accept_;
  asio::steady_timer drained_;
};

}  // namespace kesta
