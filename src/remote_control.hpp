#pragma once

#include <memory>
#include <span>
#include <string>
#include <variant>

#include "http_server.hpp"
#include "slideshow_owner.hpp"

namespace kesta {

// The remote control's answers to the HTTP server's requests:
// - GET "/next", "/previous", "/slide/{slide_number}", "/first", "/last" and
//   "/boot" (a query is ignored) each run one command on the current
//   slideshow, as a remote command (slideshow_owner.hpp): 200 with nothing
//   when it worked, 500 with its error's text when it failed, 503 with
//   nothing when the client had gone when its turn came.
// - Such a request that a web page sent through a browser, or that names a
//   host other than this machine, is refused before anything runs: 403 with
//   the reason, 503 for one sent ahead of the user (request_origin.hpp).
// - A slide number that is not a whole number from 0 to 4294967295 (an
//   optional "+", digits only, percent-encoding decoded) answers 404 with
//   "can not parse {segment} to a u32", the decoded segment in double quotes:
//   quotes, backslashes and control characters escaped by a backslash, and
//   each byte that is not part of well-formed UTF-8 as \xNN.
// - Everything else is 404 with nothing, whatever its headers say.
// No answer may be stored ("Cache-Control: no-store"): a browser that showed
// a stored one, from its back/forward cache or a reload, would show a
// command as done that never ran.

// What a request asks before anything runs: the command to run, or the
// answer it gets at once.
using Routed = std::variant<Command, HttpResponse>;
Routed route_request(const HttpRequest& request, std::span<const std::string> own_host_names);

// The answer to a remote command's outcome.
HttpResponse answer_outcome(const CommandOutcome& outcome);

// The handler the HTTP server runs for every request, in front of `owner`;
// asks the system for this machine's names once, when it is made.
HttpHandler remote_control(std::shared_ptr<SlideshowOwner> owner);

}  // namespace kesta
