#pragma once

#include <memory>
#include <string>

#include "asio.hpp"
#include "slide_app.hpp"

namespace kesta {

// Builds the controller state at start-up, around no slideshow yet, for
// the default application, with its port channel on kDefaultPort and the
// machine's addresses as they are now, and starts the first slideshow
// (start_first_slideshow).
SlideApp create_slide_app(std::shared_ptr<Runtime> runtime, IoExecutor io, AnswerDeadlines deadlines = {});

// Start-up's connector work: creates the first slideshow for `application`
// as a task on the I/O thread and sends it START; the slideshow goes to
// `app.owner` once START has its answer, whatever that is, unless a switch
// has installed another meanwhile. Blocks the calling thread, which must
// not be the I/O thread, for each of the two steps at most the owner's
// command deadline: a step past it leaves its reason in `app.error_message`
// and goes on in the background, and whatever happens last shows there. A
// failed creation is reported on standard error, and in the message only
// when start-up gave up waiting for it; a failed start on standard output
// and in the message; a successful start clears the message.
void start_first_slideshow(const SharedSlideApp& app, const std::string& application);

}  // namespace kesta
