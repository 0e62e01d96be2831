#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "asio.hpp"
#include "message_slot.hpp"
#include "slideshow_owner.hpp"

namespace kesta {

// Start-up's connector work: creates the first slideshow for `application`
// as a task on `runtime` and sends it START; the slideshow goes to `owner`
// once START has its answer, whatever that is, unless a switch has
// installed another meanwhile. Blocks the calling thread,
// which must not be one of the runtime's own, for each of the two steps at
// most `limit`: a step past it leaves its reason in `message` and goes on in
// the background, and whatever happens last shows in `message`. A failed
// creation is reported on standard error, and in `message` only when
// start-up gave up waiting for it; a failed start on standard output and in
// `message`; a successful start clears `message`.
void start_first_slideshow(Runtime& runtime, const std::string& application, std::shared_ptr<SlideshowOwner> owner,
                           std::shared_ptr<MessageSlot> message, std::chrono::seconds limit);

}  // namespace kesta
