#pragma once

#include <memory>
#include <optional>
#include <string>

#include "asio.hpp"
#include "command_deadline.hpp"
#include "connector_thread.hpp"
#include "error.hpp"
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
// runtime, the connectors' thread and the port channel, and the deadlines.
// Fixed once made, so it is copied and read from any thread.
struct SharedSlideApp {
  std::shared_ptr<SlideshowOwner> slideshow;
  std::shared_ptr<MessageSlot> error_message;
  std::shared_ptr<Runtime> runtime;
  ConnectorsExecutor connectors;
  PortSender port_sender;
  AnswerDeadlines deadlines = {};

  // Handles around `first` (or no slideshow), with a new message and a new
  // port channel holding `port`.
  static SharedSlideApp make(std::shared_ptr<Runtime> runtime, ConnectorsExecutor connectors,
                             std::optional<Slideshow> first, std::uint16_t port = kDefaultPort,
                             AnswerDeadlines deadlines = {});
};

// The controller state as the window has it: the shared handles, and the
// four texts that the window alone edits, each copy its own.
struct SlideApp : SharedSlideApp {
  std::string application;
  std::string local_ip;
  std::string port_input;
  std::string slide_input;

  // Creates the first slideshow for the default application and sends it
  // START, blocking for each at most `deadlines.command`: call it from a
  // thread that is not one of the runtime's own. A step past its deadline
  // leaves its reason in the error message and goes on in the background,
  // which installs the slideshow when it is done (see start_up.hpp).
  static SlideApp create(std::shared_ptr<Runtime> runtime, ConnectorsExecutor connectors,
                         AnswerDeadlines deadlines = {});
};

// Runs one command on the current slideshow, as the window does: at once,
// or, when another command has the slideshow, not at all; then it fails
// with "No slideshow available". Success clears the error message; a
// failure stores "Error: {}" with the command's error and returns the same
// text. The command is run by the slideshow's owner (slideshow_owner.hpp),
// apart from its caller: if the caller goes away, the command still
// completes and keeps the slideshow. The caller waits at most
// app.deadlines.of(command.kind): then it gets (and the message shows)
// "Error: " and late_answer_text(), while the command goes on and reports
// its own outcome in the message when it ends.
asio::awaitable<Result<void>> run_command(const SharedSlideApp& app, Command command);

// Starts, on the runtime, the creation of a slideshow for `app.application`;
// it replaces the current one only if its status request succeeds. Returns at
// once and reports nothing.
void switch_application(const SlideApp& app);

}  // namespace kesta
