#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async_mutex.hpp"
#include "asio.hpp"
#include "command_deadline.hpp"
#include "error.hpp"
#include "port_channel.hpp"
#include "slideshow.hpp"

namespace kesta {

inline constexpr std::uint16_t kDefaultPort = 3002;

// The application chosen at start-up on this build.
std::string default_application();

// Holds the current Slideshow, or none while a command runs or after a failed
// start. The lock guards only a take, a put-back or a replace, never a wait on
// the connector.
class SlideshowSlot {
 public:
  // A slideshow out of its slot for a command, with the count of slideshows
  // installed before it was taken.
  struct Taken {
    Slideshow slideshow;
    std::uint64_t installations = 0;
  };

  explicit SlideshowSlot(std::optional<Slideshow> slideshow) : slideshow_(std::move(slideshow)) {}
  std::optional<Taken> take();
  // Puts a taken slideshow back, unless another one was installed since it
  // was taken: the newer choice stays and `taken` is released.
  void put_back(Taken taken);
  // Installs `slideshow`; whatever the slot held is released.
  void put(Slideshow slideshow);

 private:
  std::mutex mutex_;
  std::optional<Slideshow> slideshow_;
  std::uint64_t installations_ = 0;
};

// The last error to show in the window; empty when there is nothing to report.
// A pinned message outranks it: it stays shown, whatever commands store or
// clear, until it is unpinned (the remote control's server not listening).
class MessageSlot {
 public:
  void store(std::string text);
  void clear();
  void pin(std::string text);
  void unpin();
  // The pinned message if there is one, else the last error.
  std::optional<std::string> read();

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
  std::optional<std::string> pinned_;
};

// The controller state. Copies are cheap: the four texts are each copy's own,
// the rest are handles, so every copy sees the same slideshow, message,
// runtime and port channel.
struct SlideApp {
  std::string application;
  std::string local_ip;
  std::string port_input;
  std::string slide_input;
  std::shared_ptr<SlideshowSlot> slideshow;
  std::shared_ptr<MessageSlot> error_message;
  std::shared_ptr<Runtime> runtime;
  PortSender port_sender;
  AnswerDeadlines deadlines = {};

  // Creates the first slideshow for the default application and sends it
  // START, blocking for each at most `deadlines.command`: call it from a
  // thread that is not one of the runtime's own. A step past its deadline
  // leaves its reason in the error message and goes on in the background,
  // which installs the slideshow when it is done (see start_up.hpp).
  static SlideApp create(std::shared_ptr<Runtime> runtime, AnswerDeadlines deadlines = {});
};

// The first SlideApp behind one lock that coroutines wait for without
// blocking their thread. HTTP handlers hold it for a whole command.
struct SharedSlideApp {
  explicit SharedSlideApp(SlideApp initial) : app(std::move(initial)) {}
  AsyncMutex mutex;
  SlideApp app;
};

// Runs one command on the current slideshow. The slideshow is taken out of
// its slot for the duration, so a command arriving meanwhile fails at once
// with "No slideshow available". Success clears the error message; a failure
// stores "Error: {}" with the command's error and returns the same text.
// The request goes out on the caller's thread; the answer is taken, and the
// command ended, on the connectors' thread (connector_thread.hpp), apart
// from its caller: if the caller goes away, the command still completes and
// puts the slideshow back; if a switch installed another one meanwhile, that
// one stays and the command's own is released. The caller waits at most
// app.deadlines.of(command.kind): then it gets (and the message shows)
// "Error: " and late_answer_text(), while the command goes on and reports
// its own outcome in the message when it ends.
asio::awaitable<Result<void>> run_command(SlideApp& app, Command command);

// Runs `command` as run_command does, once it is this caller's turn under
// `turn`, a lock held for the whole command: until the command has ended or
// its caller has given up waiting, whichever comes first. The turn is
// handed on by the task that ends the command before, which starts this
// one right there, on its own thread, and this caller is woken once, with
// the outcome. A caller that has given up by then (`abandoned`, asked when
// its turn comes, on whatever thread that is) runs nothing and gets none.
asio::awaitable<std::optional<Result<void>>> run_command_in_turn(SlideApp& app, AsyncMutex& turn, Command command,
                                                                 std::function<bool()> abandoned);

// Starts, on the runtime, the creation of a slideshow for `app.application`;
// it replaces the current one only if its status request succeeds. Returns at
// once and reports nothing.
void switch_application(const SlideApp& app);

}  // namespace kesta
