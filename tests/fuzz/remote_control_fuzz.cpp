// One connection's bytes, possibly several pipelined requests, through what
// the server does with them: Beast's parser with the server's limits, its
// framing check and refusals (http_server.hpp), then the remote control's
// routes, refusals, slide numbers and answers (remote_control.hpp). Behind
// it sits a recording fake in place of the slideshow's owner, with no socket
// or thread. Properties, each judged from the request and the answer, not by
// asking the code under test:
// - every answer has a status the remote control or the server's limits
//   give, and "Cache-Control: no-store";
// - a command reaches the slideshow only for a GET of one of the six paths,
//   and it is exactly that path's command; for "/slide/..." the number,
//   written back in decimal, is the segment's digits;
// - a GET of one of the six paths that runs nothing was refused: 403 or 503
//   with a reason (whether it should have been is request_origin's target);
// - a slide number that is none answers 404 with "can not parse" and the
//   segment quoted so that the body is UTF-8 and unquotes to the segment;
// - everything else is an empty 404.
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

// The byte that two hex digits at the start of `text` spell.
std::optional<char> hex_byte(std::string_view text) {
  unsigned value = 0;
  if (text.size() < 2) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + 2, value, 16);
  if (error != std::errc() || end != text.data() + 2) return std::nullopt;
  return static_cast<char>(value);
}

// The segment with each %XX replaced by its byte.
std::string decoded(std::string_view segment) {
  std::string out;
  while (!segment.empty()) {
    std::optional<char> byte = segment.front() == '%' ? hex_byte(segment.substr(1)) : std::nullopt;
    out.push_back(byte.value_or(segment.front()));
    segment.remove_prefix(byte ? 3 : 1);
  }
  return out;
}

// The digits of `text`, after one "+" at most, without leading zeros ("0"
// for zeros only): the decimal writing of their value. None when `text` is
// not digits.
std::optional<std::string> canonical_digits(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::size_t first = text.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(text.substr(first));
}

// Whether the digits' value fits a slide number (32 bits).
bool fits_slide_number(const std::string& digits) {
  const std::string most = std::to_string(UINT32_MAX);
  return digits.size() < most.size() || (digits.size() == most.size() && digits <= most);
}

struct Path {
  std::string_view path;  // the target before its query
  std::optional<std::string> slide_segment;  // decoded, for "/slide/<one segment>"
};

Path path_of(const HttpRequest& request) {
  std::string_view target(request.target().data(), request.target().size());
  Path path{target.substr(0, target.find('?')), std::nullopt};
  constexpr std::string_view kSlide = "/slide/";
  if (path.path.starts_with(kSlide)) {
    std::string_view segment = path.path.substr(kSlide.size());
    if (!segment.empty() && segment.find('/') == std::string_view::npos) path.slide_segment = decoded(segment);
  }
  return path;
}

// The kind that a fixed path names.
std::optional<CommandKind> fixed_route(std::string_view path) {
  constexpr std::pair<std::string_view, CommandKind> kFixed[] = {
      {"/next", CommandKind::Next}, {"/previous", CommandKind::Prev}, {"/first", CommandKind::First},
      {"/last", CommandKind::Last}, {"/boot", CommandKind::Boot},
  };
  for (const auto& [fixed, kind] : kFixed) {
    if (path == fixed) return kind;
  }
  return std::nullopt;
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
    const unsigned status = response.result_int();
    require(allowed_status(status), "an answer has a status of the table");
    require(response[http::field::cache_control] == "no-store", "no answer may be stored");
    if (!answer.request) continue;

    const bool get = answer.request->method() == http::verb::get;
    const Path path = path_of(*answer.request);
    const std::optional<CommandKind> fixed = get ? fixed_route(path.path) : std::nullopt;
    const std::optional<std::string> digits =
        get && path.slide_segment ? canonical_digits(*path.slide_segment) : std::nullopt;
    const bool slide_number = digits && fits_slide_number(*digits);
    const bool names_command = fixed || slide_number;

    if (answer.command) {
      require(names_command, "a command runs only for a GET of one of the six paths");
      if (fixed) require(*answer.command == Command{*fixed}, "a fixed path runs its own command");
      if (slide_number) {
        require(answer.command->kind == CommandKind::Goto && std::to_string(answer.command->slide_number) == *digits,
                "a slide path runs GOTO with the number its digits spell");
      }
      require(status == 200 || status == 500 || status == 503, "a command's answer is its outcome's");
      continue;
    }
    require(status != 200 && status != 500, "only a command's outcome answers 200 or 500");
    if (names_command) {
      require((status == 403 || status == 503) && !response.body().empty(), "a command the path names that did not run was refused");
    } else if (get && path.slide_segment) {
      require(status == 404, "a slide number that is none answers 404");
      require(kesta::fuzz::well_formed_utf8(response.body()), "the 404's text is UTF-8");
      require(unquoted(response.body()) == path.slide_segment, "the 404 quotes the segment as sent");
    } else {
      require(status == 404 && response.body().empty(), "everything else is an empty 404");
    }
  }
  return 0;
}
