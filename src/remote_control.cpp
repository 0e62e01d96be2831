/*
 * Turns HTTP requests into slideshow commands, and the outcomes of those commands into responses.
 * The handler made by remote_control gives a request to route_request, which matches method and
 * path first and judges the origin only when a command came out. A refusal or a failed match is
 * answered at once; a command goes to the owner, and the coroutine waits there until
 * answer_outcome can pick the status. The machine's own names are read once, when the handler is
 * made.
 */
#include "remote_control.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "decimal.hpp"
#include "platform/host_name.hpp"
#include "request_origin.hpp"
#include "utf8.hpp"

namespace kesta {
namespace {

struct Route {
  std::string_view path;
  CommandKind command;
};

constexpr Route kFixedRoutes[] = {
    {"/next", CommandKind::Next},
    {"/previous", CommandKind::Prev},
    {"/first", CommandKind::First},
    {"/last", CommandKind::Last},
    {"/boot", CommandKind::Boot},
};
constexpr std::string_view kSlidePrefix = "/slide/";

struct NotFound {};
// A slide path whose segment is not a number; it keeps the decoded text so that the 404 can quote
// it.
struct UnparsableSlide {
  std::string segment;
};
using Match = std::variant<NotFound, UnparsableSlide, Command>;

// Gives -1 for anything but a hex digit, which percent_decode rules out before it combines two
// digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX becomes its byte; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" passes and becomes 4 * 16 + 1 = 65, an 'A',
    // while a trailing "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

// The segment as a quoted string: quotes, backslashes and control
// characters escaped by a backslash, and so is each byte that is not part of
// well-formed UTF-8 (as \xNN), so the text is UTF-8 whatever the path held.
std::string quote_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto byte = static_cast<unsigned char>(c);
    // A multi-byte sequence is copied whole, with i left on its last byte because the loop adds
    // one more. Length 0 marks a byte to escape, and length 1 goes on to the switch.
    if (std::size_t length = utf8_sequence_length(text.substr(i)); length > 1) {
      out += text.substr(i, length);
      i += length - 1;
      continue;
    } else if (length == 0) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
          out += "}";
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

Match match_route(http::verb method, std::string_view target) {
  if (method != http::verb::get) return NotFound{};
  // Without a '?' find returns npos, and substr then keeps the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  for (const Route& route : kFixedRoutes) {
    if (path == route.path) return Command{route.command};
  }
  if (path.starts_with(kSlidePrefix)) {
    std::string_view segment = path.substr(kSlidePrefix.size());
    // Checked before decoding, so "/slide/1/2" matches nothing, while the "%2F" in "/slide/1%2F2"
    // stays part of the segment and reaches the number parser.
    if (segment.empty() || segment.find('/') != std::string_view::npos) return NotFound{};
    std::string decoded = percent_decode(segment);
    if (std::optional<std::uint32_t> slide = parse_decimal<std::uint32_t>(decoded)) {
      return Command{CommandKind::Goto, *slide};
    }
    return UnparsableSlide{std::move(decoded)};
  }
  return NotFound{};
}

HttpResponse response(http::status status, std::string body = {}) {
  // The version is major times ten plus minor, so 11 means HTTP/1.1.
  HttpResponse answer{status, 11};
  // Commands arrive as GET requests, so a cached answer to a repeated "/next" would keep the
  // command from running.
  answer.set(http::field::cache_control, "no-store");
  answer.body() = std::move(body);
  return answer;
}

HttpResponse text_response(http::status status, std::string text) {
  HttpResponse answer = response(status, std::move(text));
  answer.set(http::field::content_type, "text/plain; charset=utf-8");
  return answer;
}

// A request sent ahead of the user gets 503, which browsers take as "not
// now": they drop the preload and ask again when the user goes there. The
// others are refused for good.
HttpResponse refused(Refusal refusal) {
  http::status status = refusal == Refusal::Speculative ? http::status::service_unavailable : http::status::forbidden;
  return text_response(status, std::string(refusal_text(refusal)));
}

}  // namespace

Routed route_request(const HttpRequest& request, std::span<const std::string> own_host_names) {
  auto target = request.target();
  Match match = match_route(request.method(), std::string_view(target.data(), target.size()));
  if (auto* command = std::get_if<Command>(&match)) {
    // Judged only for what would run; what matches no route stays a 404.
    if (std::optional<Refusal> refusal = refusal_of(request, own_host_names)) return refused(*refusal);
    return *command;
  }
  if (auto* slide = std::get_if<UnparsableSlide>(&match)) {
    return text_response(http::status::not_found, "can not parse " + quote_segment(slide->segment) + " to a u32");
  }
  return response(http::status::not_found);
}

HttpResponse answer_outcome(const CommandOutcome& outcome) {
  // Two layers: an outcome holding no result gives 503, a result that succeeded 200, and one that
  // failed 500 with its error text as the body.
  if (!outcome) return response(http::status::service_unavailable);
  if (*outcome) return response(http::status::ok);
  return response(http::status::internal_server_error, outcome->error().text);
}

HttpHandler remote_control(std::shared_ptr<SlideshowOwner> owner) {
  // The coroutine reaches owner and own_names through the closure and the request by reference, so
  // handler and request must both stay alive while it runs.
  return [owner, own_names = platform::own_host_names()](const HttpRequest& request,
                                                         ClientGone client_gone) -> asio::awaitable<HttpResponse> {
    Routed routed = route_request(request, own_names);
    if (auto* answer = std::get_if<HttpResponse>(&routed)) co_return std::move(*answer);
    CommandOutcome outcome =
        co_await owner->run_remote(std::get<Command>(routed), std::move(client_gone), asio::use_awaitable);
    co_return answer_outcome(outcome);
  };
}

}  // namespace kesta
