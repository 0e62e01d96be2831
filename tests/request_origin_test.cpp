/*
 * Builds sets of request headers, passes them to refusal_of and checks whether each is let through
 * or refused, and for which reason. Table rows go through judge, which turns name and value pairs
 * into Beast fields. The first test adds a fixed address as Host, so that the fetch metadata and
 * purpose headers decide; the second leaves Host to each row and supplies own names; the third
 * takes those names away. The tests share nothing but constants, so their order does not matter.
 */
#include "request_origin.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kesta {
namespace {

namespace http = boost::beast::http;

using Headers = std::vector<std::pair<std::string, std::string>>;

// An empty optional stands for a request that is let through. All four constants have the type
// that judge returns, so a row can name an acceptance and a refusal in the same way.
constexpr std::optional<Refusal> kAccepted = std::nullopt;
constexpr std::optional<Refusal> kCrossSite = Refusal::CrossSite;
constexpr std::optional<Refusal> kForeignHost = Refusal::ForeignHost;
constexpr std::optional<Refusal> kSpeculative = Refusal::Speculative;

// What a browser adds when a person follows a link from another site.
const Headers kLinkFollowed = {{"Sec-Fetch-Site", "cross-site"},
                               {"Sec-Fetch-Mode", "navigate"},
                               {"Sec-Fetch-User", "?1"},
                               {"Sec-Fetch-Dest", "document"}};

// What Chromium sends for a prefetch or prerender of a typed address or of
// speculation rules: the headers of a person's own navigation, and a purpose.
const Headers kTyped = {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};

// Works on a copy, so the shared constant lists stay as they are. Additions go to the end and
// replace nothing: adding Sec-Fetch-User ?0 to kLinkFollowed leaves ?1 and then ?0, which is how a
// row gets contradicting fields. To change a value, a row calls without first.
Headers with(Headers headers, const Headers& more) {
  headers.insert(headers.end(), more.begin(), more.end());
  return headers;
}

// Compares names exactly, case included. A name spelt differently from the one in the list would
// remove nothing, and the row would then test something other than its label says.
Headers without(Headers headers, const std::string& name) {
  std::erase_if(headers, [&](const auto& header) { return header.first == name; });
  return headers;
}

std::optional<Refusal> judge(const Headers& headers, const std::vector<std::string>& own_names) {
  http::fields fields;
  // insert keeps fields of the same name side by side, where set would leave only the last. The
  // rows that repeat Host or Sec-Fetch-Site need both values to reach refusal_of.
  for (const auto& [name, value] : headers) fields.insert(name, value);
  return refusal_of(fields, own_names);
}

struct Case {
  std::string what;
  Headers headers;
  std::optional<Refusal> want;
};

// A cross-site request passes only as a navigation to a document with ?1; an unknown, empty or
// contradictory Sec-Fetch-Site counts as cross-site. A prefetch purpose is refused even on a link
// that a person followed. Where both reasons apply, as in the row for a prefetch from another
// site, CrossSite is the one expected.
TEST(RequestOrigin, FetchMetadataLetsOnlyAPersonsOwnRequestsThrough) {
  const Case cases[] = {
      {"a script or remote sends none", {}, kAccepted},
      {"typed or bookmarked", {{"Sec-Fetch-Site", "none"}}, kAccepted},
      {"same origin", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "no-cors"}}, kAccepted},
      {"same site", {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Dest", "image"}}, kAccepted},
      {"a link a person followed", kLinkFollowed, kAccepted},
      {"upper-case values", {{"Sec-Fetch-Site", "SAME-ORIGIN"}}, kAccepted},
      {"upper-case link", {{"sec-fetch-site", "Cross-Site"}, {"SEC-FETCH-MODE", "NAVIGATE"},
                           {"Sec-Fetch-User", "?1"}, {"Sec-Fetch-Dest", "Document"}}, kAccepted},
      {"blanks around a value", {{"Sec-Fetch-Site", " same-origin\t"}}, kAccepted},
      {"the same value twice", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "none"}}, kAccepted},
      {"an image", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"},
                    {"Sec-Fetch-Dest", "image"}}, kCrossSite},
      {"a no-cors fetch", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"},
                           {"Sec-Fetch-Dest", "empty"}}, kCrossSite},
      {"a hidden frame", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
                          {"Sec-Fetch-Dest", "iframe"}}, kCrossSite},
      {"a form the page submits", without(kLinkFollowed, "Sec-Fetch-User"), kCrossSite},
      {"a navigation no person made", with(without(kLinkFollowed, "Sec-Fetch-User"), {{"Sec-Fetch-User", "?0"}}),
       kCrossSite},
      {"a link into a frame", with(without(kLinkFollowed, "Sec-Fetch-Dest"), {{"Sec-Fetch-Dest", "iframe"}}),
       kCrossSite},
      {"a prefetch", with(without(kLinkFollowed, "Sec-Fetch-Mode"), {{"Sec-Fetch-Mode", "no-cors"}}), kCrossSite},
      {"cross-site alone", {{"Sec-Fetch-Site", "cross-site"}}, kCrossSite},
      {"an unknown value", {{"Sec-Fetch-Site", "same-planet"}}, kCrossSite},
      {"an empty value", {{"Sec-Fetch-Site", ""}}, kCrossSite},
      {"values that disagree", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}}, kCrossSite},
      {"a list that disagrees", {{"Sec-Fetch-Site", "same-origin, cross-site"}}, kCrossSite},
      {"a link whose person is in doubt", with(kLinkFollowed, {{"Sec-Fetch-User", "?0"}}), kCrossSite},
      {"a prefetch of a typed address", with(kTyped, {{"Sec-Purpose", "prefetch"}}), kSpeculative},
      {"a prerender", with(kTyped, {{"Sec-Purpose", "prefetch;prerender"}}), kSpeculative},
      {"a prerender, spelt unusually", with(kTyped, {{"sec-purpose", " PreFetch ; PRERENDER "}}), kSpeculative},
      {"a prefetch in a list", {{"Sec-Purpose", "something-else, prefetch;anonymous-client-ip"}}, kSpeculative},
      {"a prefetch of a person's link", with(kLinkFollowed, {{"Sec-Purpose", "prefetch"}}), kSpeculative},
      {"a prefetch in a second field", {{"Sec-Purpose", "other"}, {"SEC-PURPOSE", "prefetch"}}, kSpeculative},
      {"an older browser's prefetch", {{"Purpose", "prefetch"}}, kSpeculative},
      {"a preview", {{"X-Purpose", "preview"}}, kSpeculative},
      {"a preview, spelt unusually", {{"x-purpose", "\tPREVIEW "}}, kSpeculative},
      {"a preview named by Purpose", {{"PURPOSE", "Preview"}}, kSpeculative},
      {"a prefetch named by X-Purpose", {{"X-Purpose", "other,\tprefetch"}}, kSpeculative},
      {"Firefox's prefetch", {{"X-Moz", "prefetch"}}, kSpeculative},
      {"Firefox's prefetch, spelt unusually", {{"x-moz", " PREFETCH"}}, kSpeculative},
      {"a prefetch from another site", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"},
                                        {"Sec-Purpose", "prefetch"}}, kCrossSite},
      // Only the named purposes, whole, say that no person asked.
      {"a word that only holds prefetch", {{"Purpose", "noprefetch"}, {"X-Purpose", "preview-later"}}, kAccepted},
      {"a preview under X-Moz", {{"X-Moz", "preview"}}, kAccepted},
      {"an empty purpose", {{"Sec-Purpose", ""}, {"Purpose", ""}, {"X-Moz", ""}}, kAccepted},
  };
  for (const Case& c : cases) {
    // This Host is an address, which passes even with no own names, so a refusal here comes from
    // the row's other headers. The label is printed because all rows fail at the same source line.
    EXPECT_EQ(judge(with(c.headers, {{"Host", "127.0.0.1:3002"}}), {}), c.want) << c.what;
  }
}

TEST(RequestOrigin, HostMustNameThisMachine) {
  // The capitals in the first name check that case is ignored in the list as well as in the
  // header. Neither entry is kesta-pc.local; its row expects that form to follow from the bare
  // name.
  const std::vector<std::string> own_names = {"Kesta-PC", "kesta-pc.example.lan"};
  const Case cases[] = {
      {"no host", {}, kAccepted},
      {"an empty host", {{"Host", ""}}, kAccepted},
      {"an IPv4 literal", {{"Host", "192.168.1.20:3002"}}, kAccepted},
      {"loopback without port", {{"Host", "127.0.0.1"}}, kAccepted},
      {"an IPv6 literal", {{"Host", "[::1]:3002"}}, kAccepted},
      {"a longer IPv6 literal", {{"Host", "[fe80::1ff:fe23:4567:890a]"}}, kAccepted},
      {"localhost", {{"Host", "localhost:3002"}}, kAccepted},
      {"LOCALHOST", {{"Host", "LOCALHOST"}}, kAccepted},
      {"localhost with a trailing dot", {{"Host", "localhost.:3002"}}, kAccepted},
      {"the host name", {{"Host", "kesta-pc:3002"}}, kAccepted},
      {"the host name with its domain", {{"Host", "KESTA-PC.Example.Lan.:3002"}}, kAccepted},
      {"the host name on the local link", {{"Host", "kesta-pc.local"}}, kAccepted},
      {"the same host twice", {{"Host", "localhost"}, {"Host", "localhost"}}, kAccepted},
      {"another name", {{"Host", "evil.test:3002"}}, kForeignHost},
      {"another name with a trailing dot", {{"Host", "evil.test.:3002"}}, kForeignHost},
      {"a name that looks like an address", {{"Host", "127.0.0.1.evil.test"}}, kForeignHost},
      {"a sub-domain of localhost", {{"Host", "evil.localhost"}}, kForeignHost},
      {"the host name under another domain", {{"Host", "kesta-pc.evil.test"}}, kForeignHost},
      {"a name that starts like the host name", {{"Host", "kesta-pc-evil"}}, kForeignHost},
      {"an incomplete address", {{"Host", "127.0.1"}}, kForeignHost},
      {"an address out of range", {{"Host", "127.0.0.256"}}, kForeignHost},
      {"two trailing dots", {{"Host", "localhost.."}}, kForeignHost},
      {"a port that is no number", {{"Host", "localhost:http"}}, kForeignHost},
      {"no name before the port", {{"Host", ":3002"}}, kForeignHost},
      {"an unclosed bracket", {{"Host", "[::1:3002"}}, kForeignHost},
      {"a name in brackets", {{"Host", "[evil.test]:3002"}}, kForeignHost},
      {"a second host", {{"Host", "127.0.0.1"}, {"Host", "evil.test"}}, kForeignHost},
      {"a list of hosts", {{"Host", "127.0.0.1, evil.test"}}, kForeignHost},
      // A rebound page asks as its own origin; only the host gives it away.
      {"a rebound page", {{"Host", "evil.test:3002"}, {"Sec-Fetch-Site", "same-origin"}}, kForeignHost},
  };
  // Nothing is added to the headers here: an extra Host would spoil the row that has none and the
  // rows that repeat it.
  for (const Case& c : cases) EXPECT_EQ(judge(c.headers, own_names), c.want) << c.what;
}

TEST(RequestOrigin, WithoutAnOwnNameOnlyAddressesAndLocalhostPass) {
  // The same name passes in the table above, where it is listed as an own name.
  EXPECT_EQ(judge({{"Host", "kesta-pc"}}, {}), kForeignHost);
  // A bare suffix has no name in front of the dot, so it must not pass the way kesta-pc.local
  // does.
  EXPECT_EQ(judge({{"Host", ".local"}}, {""}), kForeignHost);
  EXPECT_EQ(judge({{"Host", "10.0.0.5"}}, {}), kAccepted);
}

}  // namespace
}  // namespace kesta
