#include "http_server.hpp"

#include <algorithm>
#include <utility>

#include "platform/listening_socket.hpp"

namespace kesta {

using asio::ip::tcp;

struct HttpServer::Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}

  // Marks `client_gone` once the client has closed or reset the connection,
  // or the connection has been closed here, until stop_watching(). Bytes
  // that come first (the next request) end the watch: a client still
  // sending is taken as there. Both run on the connection's worker, as
  // everything that touches the socket.
  void watch_for_hang_up(ClientGone client_gone);
  // Once the request has its response: a watch left waiting would take the
  // next request's bytes for its own.
  void stop_watching();

  beast::tcp_stream stream;
  // Between a request's head and the end of its response. Touched only on
  // the connection's own worker thread.
  bool busy = false;
  std::list<std::shared_ptr<Connection>>::iterator entry;
};

namespace {

std::size_t default_worker_count() {
  unsigned processors = std::thread::hardware_concurrency();
  return processors == 0 ? 2 : processors;
}

void close_socket(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().close(ignored);
}

// The status of a request that cannot be served as sent, or none when the
// failure is the connection's own (closed, timed out).
std::optional<http::status> rejection_status(const boost::system::error_code& error) {
  if (error.category() != http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
  if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
  if (error == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (error == http::error::body_limit) return http::status::payload_too_large;
  return http::status::bad_request;
}

enum class Peeked { Nothing, Bytes, Gone };

// Looks without waiting: an orderly close, a reset or a closed socket mean
// the client has gone. The socket stays in non-blocking mode, which its
// asynchronous operations need anyway, so a later look costs one system
// call.
Peeked peek(tcp::socket& socket) {
  boost::system::error_code error;
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  std::array<char, 1> byte{};
  std::size_t count = socket.receive(asio::buffer(byte), tcp::socket::message_peek, error);
  if (error == asio::error::would_block) return Peeked::Nothing;
  return error || count == 0 ? Peeked::Gone : Peeked::Bytes;
}

}  // namespace

void HttpServer::Connection::watch_for_hang_up(ClientGone client_gone) {
  // A close that came before the wait is seen by the look; one that comes
  // after wakes the wait.
  switch (peek(stream.socket())) {
    case Peeked::Gone: client_gone.mark(); return;
    case Peeked::Bytes: return;
    case Peeked::Nothing: break;
  }
  stream.socket().async_wait(tcp::socket::wait_read,
                             [self = shared_from_this(), client_gone](boost::system::error_code error) mutable {
                               // Cancelled when the request ended, or by a close.
                               if (error == asio::error::operation_aborted) {
                                 if (!self->stream.socket().is_open()) client_gone.mark();
                                 return;
                               }
                               self->watch_for_hang_up(std::move(client_gone));
                             });
}

void HttpServer::Connection::stop_watching() {
  boost::system::error_code ignored;
  stream.socket().cancel(ignored);
}

boost::system::error_code check_framing(const RequestParser& parser) {
  // A body framed by anything but chunked coding has no length the server
  // can trust, so the request must not be taken as complete.
  const auto& head = parser.get();
  if (head.find(http::field::transfer_encoding) != head.end() && !parser.chunked()) {
    return http::error::bad_transfer_encoding;
  }
  return {};
}

std::optional<HttpResponse> rejection_of(const boost::system::error_code& error) {
  std::optional<http::status> status = rejection_status(error);
  if (!status) return std::nullopt;
  HttpResponse answer{*status, 11};
  answer.set(http::field::cache_control, "no-store");
  answer.keep_alive(false);
  answer.prepare_payload();
  return answer;
}

void finish_response(HttpResponse& response, const HttpRequest& request, bool stopping) {
  response.version(request.version());
  response.keep_alive(request.keep_alive() && !stopping);
  response.prepare_payload();
}

AcceptFailure classify_accept_failure(const boost::system::error_code& error) {
  namespace errc = boost::system::errc;
  // Asio names each of these with the platform's own code (errno values on
  // POSIX, WSA codes on Windows); protocol_error (EPROTO) has no Asio name.
  if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor ||
      error == asio::error::not_socket || error == asio::error::invalid_argument) {
    return AcceptFailure::ListenerGone;
  }
  // Windows reports a pending connection reset before its accept as
  // WSAECONNRESET; Linux hands on the pending connection's network errors.
  if (error == asio::error::connection_reset || error == asio::error::connection_aborted ||
      error == asio::error::connection_refused || error == asio::error::network_down ||
      error == asio::error::network_unreachable || error == asio::error::network_reset ||
      error == asio::error::host_unreachable || error == asio::error::no_protocol_option ||
      error == asio::error::operation_not_supported || error == asio::error::timed_out ||
      error == errc::protocol_error) {
    return AcceptFailure::PendingConnection;
  }
  return AcceptFailure::Pause;
}

HttpWorkers::HttpWorkers(std::optional<Executor> adopted) {
  if (adopted) executors_.push_back(*adopted);
  for (std::size_t i = executors_.size(); i < default_worker_count(); ++i) {
    own_contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*own_contexts_.back()));
    executors_.push_back(own_contexts_.back()->get_executor());
  }
  for (auto& context : own_contexts_) threads_.emplace_back([&context] { context->run(); });
}

HttpWorkers::~HttpWorkers() {
  for (auto& context : own_contexts_) context->stop();
  for (auto& thread : threads_) thread.join();
}

HttpServer::HttpServer(HttpWorkers& workers, asio::strand<asio::any_io_executor> control, tcp::acceptor acceptor,
                       std::vector<HttpHandler> handlers)
    : workers_(workers),
      control_(control),
      acceptor_(std::move(acceptor)),
      handlers_(std::move(handlers)),
      connection_counts_(workers.size()),
      drained_(control) {}

std::expected<std::shared_ptr<HttpServer>, boost::system::error_code> HttpServer::bind(
    HttpWorkers& workers, asio::strand<asio::any_io_executor> control, std::uint16_t port,
    const HandlerFactory& make_handler) {
  tcp::acceptor acceptor(control);
  boost::system::error_code error;
  acceptor.open(tcp::v4(), error);
  if (!error) acceptor.set_option(platform::listening_port_option(), error);
  if (!error) acceptor.bind({asio::ip::address_v4::any(), port}, error);
  if (!error) acceptor.listen(HttpSettings::kListenBacklog, error);
  if (error) return std::unexpected(error);

  std::vector<HttpHandler> handlers;
  for (std::size_t i = 0; i < workers.size(); ++i) handlers.push_back(make_handler());
  return std::make_shared<HttpServer>(workers, control, std::move(acceptor), std::move(handlers));
}

std::uint16_t HttpServer::port() const {
  boost::system::error_code ignored;
  return acceptor_.local_endpoint(ignored).port();
}

void HttpServer::start(std::function<void()> on_end) {
  accepting_ = true;
  asio::co_spawn(control_, accept_loop(shared_from_this(), std::move(on_end)), asio::detached);
}

std::optional<std::size_t> HttpServer::choose_worker() {
  auto fewest = std::min_element(connection_counts_.begin(), connection_counts_.end(),
                                 [](const auto& a, const auto& b) { return a.load() < b.load(); });
  if (fewest->load() >= HttpSettings::kMaxConnectionsPerWorker) return std::nullopt;
  return static_cast<std::size_t>(fewest - connection_counts_.begin());
}

asio::awaitable<void> HttpServer::accept_loop(std::shared_ptr<HttpServer> self, std::function<void()> on_end) {
  while (true) {
    // Chosen before the connection comes, as its socket belongs to the
    // worker; connections that end meanwhile make choose_again_if_stale
    // start this over.
    std::optional<std::size_t> worker = self->choose_worker();
    tcp::socket socket(self->workers_.executor(worker.value_or(0)));
    boost::system::error_code error;
    self->pending_accept_ = PendingAccept{worker};
    co_await self->acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
    bool choose_again = std::exchange(self->pending_accept_, std::nullopt)->cancelled_to_choose_again;
    if (self->stopping_) break;
    if (choose_again && error == asio::error::operation_aborted) continue;
    if (error) {
      AcceptFailure failure = classify_accept_failure(error);
      if (failure == AcceptFailure::ListenerGone || !self->acceptor_.is_open()) {
        on_end();
        break;
      }
      if (failure == AcceptFailure::Pause) {
        asio::steady_timer pause(self->control_, HttpSettings::kAcceptPause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      }
      continue;
    }
    if (!worker) continue;  // all workers full: the socket closes as it goes out of scope

    auto connection = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(self->connections_mutex_);
      connection->entry = self->connections_.insert(self->connections_.end(), connection);
    }
    ++self->connection_counts_[*worker];
    asio::co_spawn(self->workers_.executor(*worker), serve(self, connection, *worker), asio::detached);
  }
  // Its last socket belonged to a worker: stop() waits for this before the
  // workers may go.
  self->accepting_ = false;
  self->drained_.cancel();
}

asio::awaitable<void> HttpServer::serve(std::shared_ptr<HttpServer> self, std::shared_ptr<Connection> connection,
                                        std::size_t worker) {
  beast::tcp_stream& stream = connection->stream;
  beast::flat_buffer buffer;
  boost::system::error_code error;
  bool first = true;

  while (!self->stopping_) {
    RequestParser parser;
    stream.expires_after(first ? HttpSettings::kRequestHead : HttpSettings::kKeepAlive);
    first = false;
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    connection->busy = true;
    stream.expires_after(HttpSettings::kRequestHead);
    error = check_framing(parser);
    if (error) break;
    if (!parser.is_done()) {
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
      if (error) break;
    }
    // A command takes as long as the presentation application needs.
    stream.expires_never();
    HttpRequest request = parser.release();
    ClientGone client_gone;
    connection->watch_for_hang_up(client_gone);
    HttpResponse response = co_await self->handlers_[worker](request, std::move(client_gone));
    connection->stop_watching();
    finish_response(response, request, self->stopping_);

    stream.expires_after(HttpSettings::kWriteResponse);
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
    connection->busy = false;
    if (error || !response.keep_alive()) break;
  }

  if (std::optional<HttpResponse> answer = rejection_of(error); answer && stream.socket().is_open()) {
    stream.expires_after(HttpSettings::kWriteResponse);
    co_await http::async_write(stream, *answer, asio::redirect_error(asio::use_awaitable, error));
  }

  // Close gracefully: no more sending, then give the client a moment to
  // close its side before the socket goes.
  if (stream.socket().is_open()) {
    stream.socket().shutdown(tcp::socket::shutdown_send, error);
    stream.expires_after(HttpSettings::kDisconnect);
    std::array<char, 512> discard{};
    while (!error) {
      co_await stream.async_read_some(asio::buffer(discard), asio::redirect_error(asio::use_awaitable, error));
    }
  }
  close_socket(stream);
  forget(std::move(self), connection->entry, worker);
}

void HttpServer::choose_again_if_stale() {
  if (stopping_ || !pending_accept_ || pending_accept_->cancelled_to_choose_again) return;
  if (choose_worker() == pending_accept_->worker) return;
  pending_accept_->cancelled_to_choose_again = true;
  // A connection already taken completes the accept as usual.
  boost::system::error_code ignored;
  acceptor_.cancel(ignored);
}

void HttpServer::forget(std::shared_ptr<HttpServer> self, std::list<std::shared_ptr<Connection>>::iterator entry,
                        std::size_t worker) {
  // Counted as work of the control strand's runtime before the connection
  // stops counting as open: from then on stop() may end, and the owner of
  // that runtime let it go, while this post is still to be made.
  auto control = asio::prefer(self->control_, asio::execution::outstanding_work.tracked);
  bool drained = false;
  {
    std::lock_guard lock(self->connections_mutex_);
    self->connections_.erase(entry);
    drained = self->connections_.empty();
  }
  --self->connection_counts_[worker];
  asio::post(control, [self = std::move(self), drained] {
    if (drained && self->stopping_) self->drained_.cancel();
    self->choose_again_if_stale();
  });
}

asio::awaitable<void> HttpServer::stop(std::chrono::milliseconds grace) {
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);

  auto close_connections = [this](bool idle_only) {
    std::lock_guard lock(connections_mutex_);
    for (const auto& connection : connections_) {
      asio::post(connection->stream.get_executor(), [connection, idle_only] {
        if (!idle_only || !connection->busy) close_socket(connection->stream);
      });
    }
  };

  auto finished = [this] {
    std::lock_guard lock(connections_mutex_);
    return connections_.empty() && !accepting_;
  };
  close_connections(true);
  // Woken (cancelled) when the accept loop ends and when the last connection
  // goes; the expiry is the grace period.
  drained_.expires_after(grace);
  while (!finished() && drained_.expiry() > asio::steady_timer::clock_type::now()) {
    co_await drained_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // Past the grace period: whatever is left is cut off. A request whose
  // command runs lets it finish and then finds the connection gone; one
  // still waiting for its turn runs nothing, its client taken as gone.
  close_connections(false);
}

}  // namespace kesta
