#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "asio.hpp"
#include "command_deadline.hpp"
#include "error.hpp"
#include "message_slot.hpp"
#include "port_channel.hpp"
#include "slideshow.hpp"
#include "slideshow_owner.hpp"

namespace kesta {

inline constexpr std::uint16_t kDefaultPort = 3002;

// The application chosen at start-up on this build.
std::string default_application();

// What every copy of the controller state shares: handles to the one owner
// of the slideshow, the message, the runtime and the port channel, and the
// deadlines. Fixed once made, so it is copied and read from any thread.
struct SlideHandles {
  std::shared_ptr<SlideshowOwner> slideshow;
  std::shared_ptr<MessageSlot> error_message;
  std::shared_ptr<Runtime> runtime;
  PortSender port_sender;
  AnswerDeadlines deadlines = {};

  // Handles around `first` (or no slideshow), with a new message and a new
  // port channel holding `port`.
  static SlideHandles make(std::shared_ptr<Runtime> runtime, std::optional<Slideshow> first,
                           std::uint16_t port = kDefaultPort, AnswerDeadlines deadlines = {});
};

// The controller state as the window has it: the shared handles, and the
// four texts that the window alone edits, each copy its own.
struct SlideApp : SlideHandles {
  std::string application;
  std::string local_ip;
  std::string port_input;
  std::string slide_input;

  // Creates the first slideshow for the default application and sends it
  // START, blocking for each at most `deadlines.command`: call it from a
  // thread that is not one of the runtime's own. A step past its deadline
  // leaves its reason in the error message and goes on in the background,
  // which installs the slideshow when it is done (see start_up.hpp).
  static SlideApp create(std::shared_ptr<Runtime> runtime, AnswerDeadlines deadlines = {});
};

// What HTTP handlers go through: the first SlideApp's handles, shared by
// every worker of every server, never copied.
struct SharedSlideApp {
  explicit SharedSlideApp(SlideHandles handles) : app(std::move(handles)) {}
  SlideHandles app;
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
asio::awaitable<Result<void>> run_command(const SlideHandles& app, Command command);

// Runs `command` as run_command does, as a remote command: in its turn,
// after every remote command that arrived before it has ended or its caller
// has stopped waiting. A caller whose client has gone by then
// (`client_gone`, asked when the turn comes, while this caller is
// suspended) runs nothing and gets nothing.
asio::awaitable<CommandOutcome> run_command_in_turn(const SharedSlideApp& shared, Command command,
                                                    std::function<bool()> client_gone);

// Starts, on the runtime, the creation of a slideshow for `app.application`;
// it replaces the current one only if its status request succeeds. Returns at
// once and reports nothing.
void switch_application(const SlideApp& app);

}  // namespace kesta
