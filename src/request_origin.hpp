#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace kesta {

// Why a request that would move the slides is refused.
enum class Refusal {
  // A browser sent it for a page of another web site, without a person
  // having followed a link: an image, a script, a frame, a form posted by
  // the page itself.
  CrossSite,
  // It names a host that is not this machine: a web site whose name was
  // made to point at this machine (DNS rebinding).
  ForeignHost,
  // A browser sent it ahead of the user, in case they go there: a prefetch,
  // a prerender (also of an address still being typed), a page preview. A
  // command must run only when someone asks for it.
  Speculative,
};

// Whether the sender of a request may move the slides, judged from its
// headers alone. The remote control has no password by design, so any device
// may use it; what is refused is a web page using it through someone's
// browser. Accepted:
// - Sec-Fetch-Site absent (scripts, remotes, older browsers), "none",
//   "same-origin" or "same-site"; "cross-site" only for a navigation a person
//   made (Sec-Fetch-Mode "navigate", Sec-Fetch-User "?1", Sec-Fetch-Dest
//   "document": someone clicked a link).
// - Host absent or empty, an IPv4 or bracketed IPv6 literal, "localhost", or
//   one of `own_host_names` (the machine's names as the system gives them),
//   each also without its domain and as the bare name plus ".local"; any
//   port, any case, one trailing dot ignored.
// A header sent more than once, or with a list of values, counts as the one
// value all of them agree on; values that disagree are no known value.
// Refused as sent ahead of the user, whatever else it says: Sec-Purpose with
// a "prefetch" item (parameters such as ";prerender" aside), Purpose or
// X-Purpose with an item "prefetch" or "preview", X-Moz with "prefetch";
// any case, blanks around the items.
std::optional<Refusal> refusal_of(const boost::beast::http::fields& headers,
                                  std::span<const std::string> own_host_names);

// One line that tells the user why the request was refused.
std::string_view refusal_text(Refusal refusal);

}  // namespace kesta
