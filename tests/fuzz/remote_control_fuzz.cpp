// One connection's bytes, possibly several pipelined requests, through what
// the server does with them: Beast's parser with the server's limits, its
// framing check and refusals (http_server.hpp), then the remote control's
// routes, refusals, slide numbers and answers (remote_control.hpp). Behind
// it sits a recording fake in place of the slideshow's owner, with no socket
// or thread. Properties:
// - every answer has a status the remote control or the server's limits
//   give, and "Cache-Control: no-store";
// - a command reaches the slideshow only for a GET of one of the six paths
//   that no refusal stopped, and it is exactly that path's command, with the
//   number the segment spells for "/slide/...";
// - a slide number that is none answers 404 with "can not parse" and the
//   segment quoted so that the body is UTF-8 and unquotes to the segment.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "http_server.hpp"
#include "remote_control.hpp"
#include "request_origin.hpp"
#include "utf8.hpp"

namespace {

namespace asio = kesta::asio;
namespace http = boost::beast::http;
using kesta::Command;
using kesta::CommandKind;
using kesta::HttpRequest;
using kesta::HttpResponse;
using kesta::fuzz::require;

const std::array<std::string, 1> kOwnNames = {"presenter-laptop"};

// The bytes a client sent, handed to Beast's reader in pieces of a few
// bytes, as a network may deliver them.
class ClientBytes {
 public:
  explicit ClientBytes(std::string_view bytes) : rest_(bytes) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& error) {
    if (rest_.empty()) {
      error = asio::error::eof;
      return 0;
    }
    std::size_t piece = std::min<std::size_t>(rest_.size(), 1 + rest_.size() % 61);
    std::size_t copied = asio::buffer_copy(buffers, asio::buffer(rest_.data(), piece));
    rest_.remove_prefix(copied);
    error = {};
    return copied;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code error;
    std::size_t count = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return count;
  }

 private:
  std::string_view rest_;
};

struct Answered {
  std::optional<HttpRequest> request;  // none for a refusal of unreadable bytes
  HttpResponse response;
  std::optional<Command> command;  // what reached the slideshow
};

// What the server does with one connection's bytes, request after request,
// until one cannot be read or asks to close. The fake owner's outcomes take
// turns: done, failed, client gone.
std::vector<Answered> serve_bytes(std::string_view bytes) {
  std::vector<Answered> answered;
  ClientBytes client(bytes);
  boost::beast::flat_buffer buffer;
  for (int turn = 0;; ++turn) {
    kesta::RequestParser parser;
    boost::system::error_code error;
    http::read_header(client, buffer, parser, error);
    if (!error) error = kesta::check_framing(parser);
    if (!error && !parser.is_done()) http::read(client, buffer, parser, error);
    if (error) {
      if (std::optional<HttpResponse> rejection = kesta::rejection_of(error)) {
        answered.push_back({std::nullopt, std::move(*rejection), std::nullopt});
      }
      return answered;
    }
    HttpRequest request = parser.release();
    kesta::Routed routed = kesta::route_request(request, kOwnNames);
    Answered answer{request, {}, std::nullopt};
    if (auto* command = std::get_if<Command>(&routed)) {
      answer.command = *command;
      kesta::CommandOutcome outcome;
      if (turn % 3 == 0) outcome.emplace();
      if (turn % 3 == 1) outcome.emplace(kesta::fail("Error: Connector error: \"no show\""));
      answer.response = kesta::answer_outcome(outcome);
    } else {
      answer.response = std::move(std::get<HttpResponse>(routed));
    }
    kesta::finish_response(answer.response, request, false);
    bool keep_alive = answer.response.keep_alive();
    answered.push_back(std::move(answer));
    if (!keep_alive) return answered;
  }
}

// The command a path names, judged here on its own: one of the five fixed
// paths, or "/slide/" and a segment that spells a 32-bit number.
struct PathMeaning {
  std::optional<Command> command;
  std::optional<std::string> unparsable_segment;  // decoded
};

// The byte that two hex digits at the start of `text` spell.
std::optional<char> hex_byte(std::string_view text) {
  unsigned value = 0;
  if (text.size() < 2) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + 2, value, 16);
  if (error != std::errc() || end != text.data() + 2) return std::nullopt;
  return static_cast<char>(value);
}

std::string decoded(std::string_view segment) {
  std::string out;
  while (!segment.empty()) {
    std::optional<char> byte = segment.front() == '%' ? hex_byte(segment.substr(1)) : std::nullopt;
    out.push_back(byte.value_or(segment.front()));
    segment.remove_prefix(byte ? 3 : 1);
  }
  return out;
}

std::optional<std::uint32_t> number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

PathMeaning meaning_of(const HttpRequest& request) {
  if (request.method() != http::verb::get) return {};
  std::string_view target(request.target().data(), request.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  constexpr std::pair<std::string_view, CommandKind> kFixed[] = {
      {"/next", CommandKind::Next}, {"/previous", CommandKind::Prev}, {"/first", CommandKind::First},
      {"/last", CommandKind::Last}, {"/boot", CommandKind::Boot},
  };
  for (const auto& [fixed, kind] : kFixed) {
    if (path == fixed) return {Command{kind}, std::nullopt};
  }
  constexpr std::string_view kSlide = "/slide/";
  if (!path.starts_with(kSlide)) return {};
  std::string_view segment = path.substr(kSlide.size());
  if (segment.empty() || segment.find('/') != std::string_view::npos) return {};
  std::string text = decoded(segment);
  if (std::optional<std::uint32_t> slide = number(text)) return {Command{CommandKind::Goto, *slide}, std::nullopt};
  return {std::nullopt, text};
}

// The body of a 404 for an unparsable slide number, unquoted back into the
// segment's bytes; none when it is not quoted as the rule says.
std::optional<std::string> unquoted(std::string_view body) {
  constexpr std::string_view kHead = "can not parse \"";
  constexpr std::string_view kTail = "\" to a u32";
  if (!body.starts_with(kHead) || !body.ends_with(kTail) || body.size() < kHead.size() + kTail.size()) {
    return std::nullopt;
  }
  std::string_view quoted = body.substr(kHead.size(), body.size() - kHead.size() - kTail.size());
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    auto byte = static_cast<unsigned char>(quoted[i]);
    if (byte < 0x20 || byte == 0x7F || quoted[i] == '"') return std::nullopt;  // must have been escaped
    if (quoted[i] != '\\') {
      out.push_back(quoted[i]);
      continue;
    }
    if (++i == quoted.size()) return std::nullopt;
    switch (quoted[i]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '0': out.push_back('\0'); break;
      case 'x': {
        std::optional<char> byte = hex_byte(quoted.substr(i + 1));
        if (!byte) return std::nullopt;
        out.push_back(*byte);
        i += 2;
        break;
      }
      case 'u': {
        // \u{N} or \u{NN}: a control character.
        std::size_t close = quoted.find('}', i);
        if (i + 1 >= quoted.size() || quoted[i + 1] != '{' || close == std::string_view::npos || close - i > 4) {
          return std::nullopt;
        }
        std::string digits(quoted.substr(i + 2, close - i - 2));
        std::optional<char> byte = hex_byte(digits.size() == 1 ? "0" + digits : digits);
        if (!byte) return std::nullopt;
        out.push_back(*byte);
        i = close;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

bool allowed_status(unsigned status) {
  constexpr unsigned kStatuses[] = {200, 400, 403, 404, 413, 431, 500, 503};
  for (unsigned allowed : kStatuses) {
    if (status == allowed) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const Answered& answer : serve_bytes(kesta::fuzz::as_text(data, size))) {
    const HttpResponse& response = answer.response;
    require(allowed_status(response.result_int()), "an answer has a status of the table");
    require(response[http::field::cache_control] == "no-store", "no answer may be stored");
    if (!answer.request) {
      require(!response.keep_alive(), "an unreadable request closes its connection");
      continue;
    }
    PathMeaning meaning = meaning_of(*answer.request);
    bool refused = kesta::refusal_of(*answer.request, kOwnNames).has_value();
    if (answer.command) {
      require(meaning.command == answer.command && !refused, "only the path's own command runs, unrefused");
    } else {
      require(!meaning.command || refused, "a command the path names runs unless refused");
    }
    if (refused && meaning.command) {
      require(response.result_int() == 403 || response.result_int() == 503, "a refusal answers 403 or 503");
    }
    if (meaning.unparsable_segment) {
      require(response.result_int() == 404, "a slide number that is none answers 404");
      require(kesta::is_valid_utf8(response.body()), "the 404's text is UTF-8");
      require(unquoted(response.body()) == meaning.unparsable_segment, "the 404 quotes the segment as sent");
    }
  }
  return 0;
}
