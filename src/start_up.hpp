#pragma once

#include <string>

#include "asio.hpp"
#include "slide_app.hpp"

namespace kesta {

// Start-up's connector work: creates the first slideshow for `application`
// as a task on `app.runtime` and sends it START; the slideshow goes to
// `app.slideshow` once START has its answer, whatever that is, unless a
// switch has installed another meanwhile. Blocks the calling thread, which
// must not be one of the runtime's own, for each of the two steps at most
// `app.deadlines.command`: a step past it leaves its reason in
// `app.error_message` and goes on in the background, and whatever happens
// last shows there. A failed creation is reported on standard error, and in
// the message only when start-up gave up waiting for it; a failed start on
// standard output and in the message; a successful start clears the message.
void start_first_slideshow(const SharedSlideApp& app, const std::string& application);

}  // namespace kesta
