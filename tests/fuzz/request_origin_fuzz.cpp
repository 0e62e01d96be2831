// Request headers, as a client sends them after the request line, through
// Beast's parser to the refusal rules (request_origin.hpp). Checked both
// ways:
// - headers that the target's own reading of the rules (below, written from
//   the header's contract, for the headers it can judge: each field of the
//   rules at most once, with one value) accepts are accepted, and those it
//   refuses are refused, for the same reason;
// - every Host of a request let through has a form the rules allow, by the
//   target's own grammar of those forms;
// - whatever else the headers say, adding a cross-site Sec-Fetch-Site
//   without a person's navigation, a foreign Host or a marker of a request
//   made ahead of the user never leaves a request let through.
#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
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
using kesta::fuzz::lowered;
using kesta::fuzz::without_blanks;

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

// The target's own reading of the rules.

constexpr std::string_view kRuleFields[] = {"Host", "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-User",
                                            "Sec-Fetch-Dest", "Sec-Purpose", "Purpose", "X-Purpose", "X-Moz"};

// Each field of the rules at most once, with no list: what can be judged
// here without the rules for repeated values.
bool judgeable(const http::fields& headers) {
  for (std::string_view name : kRuleFields) {
    auto [first, last] = headers.equal_range(name);
    if (first == last) continue;
    if (std::next(first) != last) return false;
    if (std::string_view(first->value().data(), first->value().size()).find(',') != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> value(const http::fields& headers, std::string_view name) {
  auto field = headers.find(name);
  if (field == headers.end()) return std::nullopt;
  return lowered(without_blanks(std::string_view(field->value().data(), field->value().size())));
}

bool sent_ahead(const http::fields& headers) {
  auto token = [&](std::string_view name) {
    std::optional<std::string> text = value(headers, name);
    return text ? std::string(without_blanks(std::string_view(*text).substr(0, text->find(';')))) : std::string();
  };
  return token("Sec-Purpose") == "prefetch" || token("Purpose") == "prefetch" || token("Purpose") == "preview" ||
         token("X-Purpose") == "prefetch" || token("X-Purpose") == "preview" || token("X-Moz") == "prefetch";
}

// Whether Sec-Fetch-Site lets the request through; none when its value is
// one this reading does not know.
std::optional<bool> site_allows(const http::fields& headers) {
  std::optional<std::string> site = value(headers, "Sec-Fetch-Site");
  if (!site || *site == "none" || *site == "same-origin" || *site == "same-site") return true;
  if (*site != "cross-site") return std::nullopt;
  return value(headers, "Sec-Fetch-Mode") == "navigate" && value(headers, "Sec-Fetch-User") == "?1" &&
         value(headers, "Sec-Fetch-Dest") == "document";
}

bool dotted_quad(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    std::size_t end = part < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return false;
    std::string_view digits = text.substr(0, end);
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits.front() == '0') ||
        digits.find_first_not_of("0123456789") != std::string_view::npos || std::stoi(std::string(digits)) > 255) {
      return false;
    }
    text.remove_prefix(std::min(text.size(), end + 1));
  }
  return true;
}

// Whether Host names this machine; none for a form this reading does not
// judge (IPv6, other numbers, odd ports, characters outside a host name).
std::optional<bool> host_is_own(const http::fields& headers) {
  std::optional<std::string> host = value(headers, "Host");
  if (!host || host->empty()) return true;
  std::string_view name = *host;
  if (std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = name.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    name = name.substr(0, colon);
  }
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") != std::string_view::npos ||
      name.starts_with('.') || name.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  if (dotted_quad(name)) return true;
  if (name.find_first_not_of("0123456789.") == std::string_view::npos) return std::nullopt;
  if (name == "localhost") return true;
  for (const std::string& own : kOwnNames) {
    std::string full = lowered(own);
    std::string bare = full.substr(0, full.find('.'));
    if (name == full || name == bare || name == bare + ".local") return true;
  }
  return false;
}

// Whether a Host value has a form the rules may accept, whatever else the
// headers say: blank, or a name with any port (digits after a colon): four
// dot-separated numbers up to 255, "localhost", one of the machine's names
// (whole, without its domain, or bare with ".local"), or a bracketed IPv6
// literal (hex digits, colons and dots, a zone after "%"); any case, one
// trailing dot.
bool allowed_host_form(std::string_view host) {
  host = without_blanks(host);
  if (host.empty()) return true;
  std::string_view name = host;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view address = name.substr(0, name.find('%'));
    if (address.empty() || address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return false;
    }
    host.remove_prefix(close + 1);
  } else {
    std::size_t colon = host.find(':');
    name = host.substr(0, colon);
    host.remove_prefix(colon == std::string_view::npos ? host.size() : colon);
    if (name.ends_with('.')) name.remove_suffix(1);
    std::string folded = lowered(name);
    bool numbers = true;
    std::string_view rest = folded;
    for (int part = 0; part < 4 && numbers; ++part) {
      std::size_t end = part < 3 ? rest.find('.') : rest.size();
      std::string_view digits = rest.substr(0, end);
      numbers = end != std::string_view::npos && !digits.empty() && digits.size() <= 3 &&
                digits.find_first_not_of("0123456789") == std::string_view::npos && std::stoi(std::string(digits)) <= 255;
      rest.remove_prefix(std::min(rest.size(), end + 1));
    }
    bool own = folded == "localhost";
    for (const std::string& given : kOwnNames) {
      std::string full = lowered(given);
      std::string bare = full.substr(0, full.find('.'));
      own = own || folded == full || folded == bare || folded == bare + ".local";
    }
    if (!numbers && !own) return false;
  }
  // What follows the name: nothing, or a port.
  return host.empty() || (host.front() == ':' && host.substr(1).find_first_not_of("0123456789") == std::string_view::npos);
}

// What the rules must answer, as this reading has them: none when it cannot
// judge the headers.
struct Judged {
  bool refused;
  std::optional<Refusal> reason;  // when only one applies
};

std::optional<Judged> judged(const http::fields& headers) {
  if (!judgeable(headers)) return std::nullopt;
  const bool ahead = sent_ahead(headers);
  const std::optional<bool> site = site_allows(headers);
  const std::optional<bool> own_host = host_is_own(headers);
  if (!ahead && site == true && own_host == true) return Judged{false, std::nullopt};
  if (!ahead && site != false && own_host != false) return std::nullopt;
  // Refused. The reason is certain when one rule alone refuses and the
  // others are judged to let the request pass.
  std::optional<Refusal> reason;
  if (ahead && site == true && own_host == true) reason = Refusal::Speculative;
  if (!ahead && site == false && own_host == true) reason = Refusal::CrossSite;
  if (!ahead && site == true && own_host == false) reason = Refusal::ForeignHost;
  return Judged{true, reason};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<http::fields> headers = parsed_headers(kesta::fuzz::as_text(data, size));
  if (!headers) return 0;

  std::optional<Refusal> first = refusal(*headers);
  if (std::optional<Judged> want = judged(*headers)) {
    require(first.has_value() == want->refused, want->refused ? "what the rules refuse is refused"
                                                                : "what the rules accept is accepted");
    require(!want->reason || first == want->reason, "a refusal gives the rule's reason");
  }
  if (!first) {
    auto [host, end] = headers->equal_range(http::field::host);
    for (; host != end; ++host) {
      require(allowed_host_form(std::string_view(host->value().data(), host->value().size())),
              "an accepted Host has an allowed form");
    }
  }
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
