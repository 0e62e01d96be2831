// Request headers, as a client sends them after the request line, through
// Beast's parser to the refusal rules (request_origin.hpp). Whatever else the
// headers say, the rules must give the same answer every time, and adding a
// cross-site Sec-Fetch-Site without a person's navigation, a foreign Host or
// a marker of a request made ahead of the user must never leave a request
// let through.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "asio.hpp"
#include "fuzz_check.hpp"
#include "request_origin.hpp"

namespace {

namespace asio = kesta::asio;
namespace http = boost::beast::http;
using kesta::Refusal;
using kesta::fuzz::require;

const std::array<std::string, 2> kOwnNames = {"presenter-laptop.example.org", "Presenter-Laptop"};

struct Marker {
  std::string_view name;
  std::string_view value;
};

// One of each kind the rules name as sent ahead of the user.
constexpr std::array<Marker, 5> kSpeculativeMarkers = {{
    {"Sec-Purpose", "prefetch;prerender"},
    {"Purpose", "prefetch"},
    {"Purpose", "preview"},
    {"X-Purpose", "preview"},
    {"X-Moz", "prefetch"},
}};

std::optional<http::fields> parsed_headers(std::string_view head) {
  http::request_parser<http::empty_body> parser;
  parser.eager(true);
  std::string request = "GET /next HTTP/1.1\r\n" + std::string(head) + "\r\n\r\n";
  boost::system::error_code error;
  parser.put(asio::buffer(request), error);
  if (error || !parser.is_header_done()) return std::nullopt;
  return parser.get().base();
}

std::optional<Refusal> refusal(const http::fields& headers) { return kesta::refusal_of(headers, kOwnNames); }

// The headers with the fields of `names` removed and one field added.
http::fields changed(const http::fields& headers, std::initializer_list<std::string_view> removed, Marker added) {
  http::fields result = headers;
  for (std::string_view name : removed) result.erase(name);
  result.insert(added.name, added.value);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<http::fields> headers = parsed_headers(kesta::fuzz::as_text(data, size));
  if (!headers) return 0;

  std::optional<Refusal> first = refusal(*headers);
  if (first) {
    std::string_view text = kesta::refusal_text(*first);
    require(!text.empty() && kesta::fuzz::well_formed_utf8(text), "every refusal has a text in UTF-8");
  }

  // A cross-site request that is no person's navigation: without
  // Sec-Fetch-Mode it cannot be one.
  require(refusal(changed(*headers, {"Sec-Fetch-Mode"}, {"Sec-Fetch-Site", "cross-site"})).has_value(),
          "a cross-site request that no person made is refused");
  require(refusal(changed(*headers, {}, {"Host", "attacker.example"})).has_value(),
          "a request naming a foreign host is refused");
  for (const Marker& marker : kSpeculativeMarkers) {
    require(refusal(changed(*headers, {}, marker)).has_value(), "a request sent ahead of the user is refused");
  }
  return 0;
}
