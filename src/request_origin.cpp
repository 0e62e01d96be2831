/*
 * Runs three checks over a request's headers in a fixed order and gives the reason of the first
 * one that fails, or nothing when all pass. The Host check parses each field as a host with an
 * optional port. The other two split fields into comma-separated items through items_of, which
 * lower-cases them, so the literals they compare with must be lower case. No state is kept and no
 * name is looked up: the caller supplies the machine's names.
 */
#include "request_origin.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "ascii.hpp"
#include "asio.hpp"

namespace kesta {
namespace {

namespace http = boost::beast::http;

// Gives a view into `text`, so the caller's characters must outlive it. Once a first non-blank is
// found a last one exists too: " a b " has them at 1 and 3, which gives the 3 characters "a b".
std::string_view trim_optional_whitespace(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// True for empty text as well; a caller that needs at least one digit has to check for that
// itself.
bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The items of every field `name`, in order, lower-cased and trimmed.
std::vector<std::string> items_of(const http::fields& headers, std::string_view name) {
  std::vector<std::string> items;
  auto [first, last] = headers.equal_range(name);
  for (auto field = first; field != last; ++field) {
    std::string_view rest(field->value().data(), field->value().size());
    while (true) {
      std::size_t comma = rest.find(',');
      // Without a comma, substr(0, npos) takes all that is left. Empty items are kept: "a,,b"
      // gives "a", "" and "b", and an empty field gives one "", so it still counts as present.
      items.push_back(lower_ascii(trim_optional_whitespace(rest.substr(0, comma))));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return items;
}

// What a header says, lower-cased: its fields and the items of their lists
// must all agree, else it says nothing known.
struct HeaderValue {
  bool present = false;
  // Empty both for an absent header and for values that disagree; `present` tells the two apart.
  // An empty optional equals no literal, so comparisons with it are simply false.
  std::optional<std::string> agreed;
};

HeaderValue header_value(const http::fields& headers, std::string_view name) {
  std::vector<std::string> items = items_of(headers, name);
  if (items.empty()) return {};
  bool agree = std::ranges::all_of(items, [&](const std::string& item) { return item == items.front(); });
  return {.present = true, .agreed = agree ? std::optional(items.front()) : std::nullopt};
}

// Whether an item of a field `name`, without its parameters (what follows
// a ';'), is one of `tokens`.
bool lists_any_of(const http::fields& headers, std::string_view name, std::initializer_list<std::string_view> tokens) {
  return std::ranges::any_of(items_of(headers, name), [&](const std::string& item) {
    // An item such as "prefetch;prerender" is cut to "prefetch"; without a ';' the whole item is
    // compared.
    std::string_view token = trim_optional_whitespace(std::string_view(item).substr(0, item.find(';')));
    return std::ranges::find(tokens, token) != tokens.end();
  });
}

bool is_sent_ahead_of_the_user(const http::fields& headers) {
  return lists_any_of(headers, "Sec-Purpose", {"prefetch"}) ||
         lists_any_of(headers, "Purpose", {"prefetch", "preview"}) ||
         lists_any_of(headers, "X-Purpose", {"prefetch", "preview"}) ||
         lists_any_of(headers, "X-Moz", {"prefetch"});
}

bool is_same_site_or_a_persons_navigation(const http::fields& headers) {
  HeaderValue site = header_value(headers, "Sec-Fetch-Site");
  if (!site.present) return true;
  if (site.agreed == "none" || site.agreed == "same-origin" || site.agreed == "same-site") return true;
  // Disagreeing or unknown values end here and are refused. For "cross-site", all three headers
  // below must match, so a missing one refuses too.
  if (site.agreed != "cross-site") return false;
  return header_value(headers, "Sec-Fetch-Mode").agreed == "navigate" &&
         header_value(headers, "Sec-Fetch-User").agreed == "?1" &&
         header_value(headers, "Sec-Fetch-Dest").agreed == "document";
}

// Four decimal numbers from 0 to 255 joined by dots, as browsers write an
// IPv4 host.
bool is_ipv4_literal(std::string_view name) {
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = name.find('.');
    // The first three parts need a dot after them and the fourth must have none: "1.2.3" fails at
    // the third part, "1.2.3.4.5" at the fourth.
    if ((part < 3) != (dot != std::string_view::npos)) return false;
    std::string_view number = name.substr(0, dot);
    std::uint8_t value = 0;
    if (number.empty() || number.size() > 3 || !all_digits(number)) return false;
    // The 8-bit target makes from_chars report 256 to 999 as out of range.
    if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc()) return false;
    // In the last part `dot` is npos, and adding 1 would wrap to 0, so the rest is removed by its
    // size.
    name.remove_prefix(part < 3 ? dot + 1 : name.size());
  }
  return true;
}

// The overload with an error code reports bad text without throwing.
bool is_ipv6_literal(std::string_view text) {
  boost::system::error_code error;
  asio::ip::make_address_v6(std::string(text), error);
  return !error;
}

// Lower case, without the trailing dot of a fully qualified name.
std::string folded_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return lower_ascii(name);
}

// Expects `name` already folded. A given name "Desk.example.org" matches "desk.example.org",
// "desk" and "desk.local". The check for an empty `bare` keeps an empty given name from matching
// ".local".
bool is_own_name(const std::string& name, std::span<const std::string> own_host_names) {
  for (const std::string& given : own_host_names) {
    std::string full = folded_name(given);
    std::string bare = full.substr(0, full.find('.'));
    if (!bare.empty() && (name == full || name == bare || name == bare + ".local")) return true;
  }
  return false;
}

// Accepts a lone ":" too, and does not check the port's range.
bool is_port_suffix(std::string_view text) { return text.empty() || (text[0] == ':' && all_digits(text.substr(1))); }

bool is_this_machine(std::string_view host, std::span<const std::string> own_host_names) {
  host = trim_optional_whitespace(host);
  if (host.empty()) return true;
  // Brackets come first because an IPv6 address contains colons itself. "[::1]:3002" closes at 4,
  // leaving ":3002" as the port and "::1" as the address; a bare "::1" fails the port check below.
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos || !is_port_suffix(host.substr(close + 1))) return false;
    return is_ipv6_literal(host.substr(1, close - 1));
  }
  std::size_t colon = host.find(':');
  if (colon != std::string_view::npos && !is_port_suffix(host.substr(colon))) return false;
  std::string name = folded_name(host.substr(0, colon));
  // Reached by ":3002" or ".", which have text but no name, unlike the empty host accepted above.
  if (name.empty()) return false;
  return is_ipv4_literal(name) || name == "localhost" || is_own_name(name, own_host_names);
}

bool names_this_machine(const http::fields& headers, std::span<const std::string> own_host_names) {
  auto [first, last] = headers.equal_range(http::field::host);
  // all_of holds for an empty range, so a request without Host passes; with several, each must
  // pass.
  return std::all_of(first, last, [&](const http::fields::value_type& field) {
    return is_this_machine(std::string_view(field.value().data(), field.value().size()), own_host_names);
  });
}

}  // namespace

// The order decides which reason is given: a cross-site prefetch that fails the second check is
// reported as CrossSite, not Speculative.
std::optional<Refusal> refusal_of(const http::fields& headers, std::span<const std::string> own_host_names) {
  if (!names_this_machine(headers, own_host_names)) return Refusal::ForeignHost;
  if (!is_same_site_or_a_persons_navigation(headers)) return Refusal::CrossSite;
  if (is_sent_ahead_of_the_user(headers)) return Refusal::Speculative;
  return std::nullopt;
}

std::string_view refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::CrossSite:
      return "Refused: a page of another web site sent this request through the browser; open the address "
             "yourself to control the slides";
    case Refusal::ForeignHost:
      return "Refused: the request names a host that is not this computer; use this computer's IP address or "
             "name";
    case Refusal::Speculative:
      return "Refused: the browser asked for this ahead of you (prefetch, prerender or preview); open the address "
             "to control the slides";
  }
  // Reached only by a value outside the enumeration.
  return {};
}

}  // namespace kesta
