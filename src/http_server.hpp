#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <optional>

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

// Answers one request. Runs on the I/O thread and may suspend for as long as
// it needs; it never blocks the thread. `client_gone` may be asked, on the
// same thread, until the handler returns; see HttpServer for what it
// answers.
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
  // More are closed as soon as they are accepted: descriptors stay for the
  // window, the connectors and the next server.
  static constexpr std::size_t kMaxConnections = 25'600;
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

// One listening socket on 0.0.0.0 and the connections it accepted, all on
// one executor: the I/O thread's in the program. Everything here runs
// there, so nothing is locked.
//
// What a request's ClientGone answers, when asked: the client has gone if
// - stop() has closed the connection (a close that lands after the
//   request's head was read and before its handler ran is seen too);
// - the client reset the connection;
// - the client closed the connection although its request asked to keep it
//   open (HTTP/1.1 by default): a browser or remote that gave up waiting.
// Not seen:
// - a request that asked for the connection to be closed after its answer
//   (Connection: close, or HTTP/1.0 without keep-alive), followed by the end
//   of the client's stream. Such clients (nc -N, some HTTP/1.0 scripts) shut
//   their sending side as soon as the request is out and then wait for the
//   answer; from here that looks exactly like a close. Their command runs in
//   its turn, and they get its answer: turning them away would fail them
//   whenever another command runs, while a client that really left loses
//   nothing but an answer nobody reads.
// - bytes followed by a close: the bytes (a next request, pipelined) come
//   first, and a client still sending is taken as there, whether the server
//   has read them already or not.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  using Executor = asio::io_context::executor_type;

  // Binds 0.0.0.0:`port` with the option that keeps the port the program's
  // own (platform::listening_port_option: SO_REUSEADDR on POSIX,
  // SO_EXCLUSIVEADDRUSE on Windows) and starts listening; fails with the
  // operating system's error.
  static std::expected<std::shared_ptr<HttpServer>, boost::system::error_code> bind(Executor io, std::uint16_t port,
                                                                                     HttpHandler handler);

  // The port it listens on: the one the system chose when bound to port 0.
  std::uint16_t port() const;

  // Accepts connections until stopped. A request that cannot be parsed is
  // answered 400 (431 for a head over 8 KiB, 413 for a body over 1 MiB)
  // and its connection closed; its handler never runs. `on_end` runs if the
  // server ends by itself, which only a listening socket that is no longer
  // usable does: a failed accept of one connection never ends it (see
  // classify_accept_failure).
  void start(std::function<void()> on_end);

  // Serves `socket`, already connected, as a connection the listening
  // socket had accepted: its requests, its answers and its close, and
  // stop() closes it like the others. What the accept loop does with each
  // connection; the fuzz target hands it one end of a socket pair.
  void serve(asio::ip::tcp::socket socket);

  // Stops accepting at once, closes idle connections, lets requests in
  // progress finish for at most `grace`, then closes what is left.
  asio::awaitable<void> stop(std::chrono::milliseconds grace = HttpSettings::kGracefulStop);

  // Only for construction through bind().
  HttpServer(Executor io, asio::ip::tcp::acceptor acceptor, HttpHandler handler);

 private:
  struct Connection;

  // Both take the server as a parameter, so that it lives as long as they
  // run, however late their bodies start.
  static asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer> self, std::function<void()> on_end);
  static asio::awaitable<void> serve_connection(std::shared_ptr<HttpServer> self,
                                                std::shared_ptr<Connection> connection);
  void close_connections(bool idle_only);

  Executor io_;
  asio::ip::tcp::acceptor acceptor_;
  HttpHandler handler_;
  std::list<std::shared_ptr<Connection>> connections_;
  bool stopping_ = false;
  bool accepting_ = false;
  // Woken when the accept loop ends and when the last connection goes.
  asio::steady_timer drained_;
};

}  // namespace kesta
