/*
 * Plays the client against a server on this machine, with blocking calls that each use an
 * io_context of their own. A failed connect, write or read gives nullopt, while an HTTP error
 * status still gives a reply. The probe only connects and sends nothing.
 */
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "asio.hpp"

namespace kesta::testing {

namespace http = boost::beast::http;

struct HttpReply {
  int status = 0;
  std::string body;
  // nullopt when the answer lacks the field, which tests tell apart from an empty value.
  std::optional<std::string> content_type;
  std::optional<std::string> cache_control;
};

// One request over a fresh connection to 127.0.0.1:`port`, closed after.
inline std::optional<HttpReply> http_request(std::uint16_t port, const std::string& target,
                                             http::verb method = http::verb::get) {
  asio::io_context context;
  boost::beast::tcp_stream stream(context);
  boost::system::error_code error;
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), error);
  if (error) return std::nullopt;
  http::request<http::empty_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.keep_alive(false);
  http::write(stream, request, error);
  if (error) return std::nullopt;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // An answer to HEAD may state a Content-Length but carries no body; without this the read would
  // wait for those bytes.
  parser.skip(method == http::verb::head);
  http::read(stream, buffer, parser, error);
  if (error) return std::nullopt;
  auto& response = parser.get();
  auto field_value = [&](http::field name) -> std::optional<std::string> {
    auto field = response.find(name);
    return field == response.end() ? std::nullopt : std::optional(std::string(field->value()));
  };
  return HttpReply{static_cast<int>(response.result_int()), response.body(), field_value(http::field::content_type),
                   field_value(http::field::cache_control)};
}

// True once the TCP handshake succeeds; the socket's destructor then closes the connection.
inline bool accepts_connections(std::uint16_t port) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), error);
  return !error;
}

}  // namespace kesta::testing
