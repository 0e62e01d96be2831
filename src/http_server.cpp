#include "http_server.hpp"

#include <array>
#include <utility>

#include "platform/listening_socket.hpp"

namespace kesta {

using asio::ip::tcp;

struct HttpServer::Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}

  // Whether the client has gone, as the header defines it. The end of the
  // client's stream counts only when `end_means_gone`: its request asked
  // to keep the connection, and nothing came after it.
  bool client_gone(bool end_means_gone);

  beast::tcp_stream stream;
  // Between a request's head and the end of its response.
  bool busy = false;
  std::list<std::shared_ptr<Connection>>::iterator entry;
};

namespace {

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

enum class Peeked { Nothing, Bytes, EndOfStream, Failed };

// Looks without waiting and without taking anything. The socket stays in
// non-blocking mode, which its asynchronous operations need anyway, so a
// later look costs one system call.
Peeked peek(tcp::socket& socket) {
  boost::system::error_code error;
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  std::array<char, 1> byte{};
  std::size_t count = socket.receive(asio::buffer(byte), tcp::socket::message_peek, error);
  if (error == asio::error::would_block) return Peeked::Nothing;
  if (error == asio::error::eof) return Peeked::EndOfStream;
  if (error) return Peeked::Failed;
  return count == 0 ? Peeked::EndOfStream : Peeked::Bytes;
}

}  // namespace

bool HttpServer::Connection::client_gone(bool end_means_gone) {
  if (!stream.socket().is_open()) return true;
  switch (peek(stream.socket())) {
    case Peeked::Nothing:
    case Peeked::Bytes: return false;
    case Peeked::EndOfStream: return end_means_gone;
    case Peeked::Failed: return true;
  }
  std::unreachable();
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

HttpServer::HttpServer(Executor io, tcp::acceptor acceptor, HttpHandler handler)
    : io_(io), acceptor_(std::move(acceptor)), handler_(std::move(handler)), drained_(io) {}

std::expected<std::shared_ptr<HttpServer>, boost::system::error_code> HttpServer::bind(Executor io, std::uint16_t port,
                                                                                        HttpHandler handler) {
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  acceptor.open(tcp::v4(), error);
  if (!error) acceptor.set_option(platform::listening_port_option(), error);
  if (!error) acceptor.bind({asio::ip::address_v4::any(), port}, error);
  if (!error) acceptor.listen(HttpSettings::kListenBacklog, error);
  if (error) return std::unexpected(error);
  return std::make_shared<HttpServer>(io, std::move(acceptor), std::move(handler));
}

std::uint16_t HttpServer::port() const {
  boost::system::error_code ignored;
  return acceptor_.local_endpoint(ignored).port();
}

void HttpServer::start(std::function<void()> on_end) {
  accepting_ = true;
  asio::co_spawn(io_, accept_loop(shared_from_this(), std::move(on_end)), asio::detached);
}

asio::awaitable<void> HttpServer::accept_loop(std::shared_ptr<HttpServer> self, std::function<void()> on_end) {
  while (true) {
    tcp::socket socket(self->io_);
    boost::system::error_code error;
    co_await self->acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
    if (self->stopping_) break;
    if (error) {
      AcceptFailure failure = classify_accept_failure(error);
      if (failure == AcceptFailure::ListenerGone || !self->acceptor_.is_open()) {
        on_end();
        break;
      }
      if (failure == AcceptFailure::Pause) {
        asio::steady_timer pause(self->io_, HttpSettings::kAcceptPause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
      }
      continue;
    }
    if (self->connections_.size() >= HttpSettings::kMaxConnections) continue;  // the socket closes as it goes
    self->serve(std::move(socket));
  }
  self->accepting_ = false;
  self->drained_.cancel();
}

void HttpServer::serve(tcp::socket socket) {
  auto connection = std::make_shared<Connection>(std::move(socket));
  connection->entry = connections_.insert(connections_.end(), connection);
  asio::co_spawn(io_, serve_connection(shared_from_this(), connection), asio::detached);
}

asio::awaitable<void> HttpServer::serve_connection(std::shared_ptr<HttpServer> self,
                                                   std::shared_ptr<Connection> connection) {
  beast::tcp_stream& stream = connection->stream;
  beast::flat_buffer buffer;
  boost::system::error_code error;
  std::chrono::seconds wait_for_head = HttpSettings::kRequestHead;

  while (!self->stopping_) {
    RequestParser parser;
    stream.expires_after(wait_for_head);
    wait_for_head = HttpSettings::kKeepAlive;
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
    // Bytes already read past the request are a next request, pipelined.
    ClientGone client_gone = [connection, end_means_gone = request.keep_alive() && buffer.size() == 0] {
      return connection->client_gone(end_means_gone);
    };
    HttpResponse response = co_await self->handler_(request, std::move(client_gone));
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
  self->connections_.erase(connection->entry);
  if (self->connections_.empty()) self->drained_.cancel();
}

void HttpServer::close_connections(bool idle_only) {
  for (const auto& connection : connections_) {
    if (!idle_only || !connection->busy) close_socket(connection->stream);
  }
}

asio::awaitable<void> HttpServer::stop(std::chrono::milliseconds grace) {
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  close_connections(true);
  drained_.expires_after(grace);
  while ((accepting_ || !connections_.empty()) && drained_.expiry() > asio::steady_timer::clock_type::now()) {
    co_await drained_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // Past the grace period: whatever is left is cut off. A request whose
  // command runs lets it finish and then finds the connection gone; one
  // still waiting for its turn runs nothing, its client taken as gone.
  close_connections(false);
}

}  // namespace kesta
