#pragma once

#include <memory>
#include <optional>
#include <string>

#include "address_watch.hpp"
#include "asio.hpp"
#include "command_deadline.hpp"
#include "io_thread.hpp"
#include "message_slot.hpp"
#include "port_channel.hpp"
#include "slideshow.hpp"
#include "slideshow_owner.hpp"

namespace kesta {

inline constexpr std::uint16_t kDefaultPort = 3002;

// The application chosen at start-up on this build.
std::string default_application();

// What every copy of the controller state shares, and what HTTP handlers go
// through: handles to the one owner of the slideshow, the message, the
// window's runtime, the I/O thread and the port channel. Fixed once made, so
// it is copied and read from any thread.
struct SharedSlideApp {
  std::shared_ptr<SlideshowOwner> owner;
  std::shared_ptr<MessageSlot> error_message;
  std::shared_ptr<Runtime> runtime;
  IoExecutor io;
  PortSender port_sender;

  // Handles around `first` (or no slideshow), with a new message and a new
  // port channel holding `port`.
  static SharedSlideApp make(std::shared_ptr<Runtime> runtime, IoExecutor io, std::optional<Slideshow> first,
                             std::uint16_t port = kDefaultPort, AnswerDeadlines deadlines = {});
};

// The controller state as the window has it: the shared handles, the
// machine's addresses as the address watch keeps them, and the three texts
// that the window alone edits, each copy its own.
struct SlideApp : SharedSlideApp {
  std::string application;
  std::shared_ptr<LocalAddressSlot> local_addresses;
  std::string port_input;
  std::string slide_input;
};

// Starts, on the I/O thread, the creation of a slideshow for
// `app.application`; it replaces the current one only if its status request
// succeeds. Returns at once and reports nothing.
void switch_application(const SlideApp& app);

}  // namespace kesta
