#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "asio.hpp"
#include "client_gone.hpp"
#include "connector_thread.hpp"
#include "error.hpp"
#include "message_slot.hpp"
#include "slideshow.hpp"

namespace kesta {

// What a caller learns of its command: the outcome, or nothing when the
// command never ran because its client had gone before its turn came.
using CommandOutcome = std::optional<Result<void>>;

// The one owner of everything a command touches: the current slideshow, the
// count of slideshows installed, the remote commands waiting for their turn
// and each caller's deadline. All of it lives on the connectors' thread,
// which also reads every connector's answer, so none of it is locked.
//
// A caller on any thread hands its command (or a slideshow to install) over
// with one dispatch to that thread: the thread's queue keeps arrival order,
// and a caller already on it is served without a hop. The outcome goes back
// with a post to the caller's executor, so no caller's code ever runs inside
// the owner's own steps.
//
// The rules it keeps:
// - A command has the slideshow to itself while it runs. A window command
//   that finds it out, or finds none installed, fails at once with "No
//   slideshow available"; so does a remote command whose turn comes then.
// - Remote commands run one at a time, in arrival order. A remote command's
//   turn passes to the next when it has ended, or when its caller has
//   stopped waiting, whichever comes first. One that had to wait runs
//   nothing when its client has gone by the time its turn comes (its
//   ClientGone says so), so that a remote that retries never moves the show
//   twice; its caller gets no outcome.
// - A caller waits at most its deadline from the command's start. Then it
//   gets "Error: " and late_answer_text(), while the command goes on.
// - Every outcome, and every caller that gave up, is reported in the message
//   (success clears it, a failure stores its text) in the order they happen,
//   so the message tells what happened last.
// - A slideshow installed while a command runs stays: the command's own one
//   is released when it ends, so a late command never undoes a switch.
class SlideshowOwner : public std::enable_shared_from_this<SlideshowOwner> {
 public:
  using Completion = asio::any_completion_handler<void(CommandOutcome)>;

  // An owner holding `first` (or none), reporting in `message`, on the
  // connectors' thread.
  SlideshowOwner(ConnectorsExecutor executor, std::optional<Slideshow> first, std::shared_ptr<MessageSlot> message);

  // Runs `command`: as a remote command when `client_gone` is given, else as
  // a window command. `deadline` is how long the caller waits once the
  // command has started. Completes once, with the outcome, on the caller's
  // executor. Callable from any thread.
  template <class Token>
  auto run(Command command, std::chrono::seconds deadline, std::optional<ClientGone> client_gone, Token&& token) {
    return asio::async_initiate<Token, void(CommandOutcome)>(
        [self = shared_from_this()](auto handler, Command command, std::chrono::seconds deadline,
                                    std::optional<ClientGone> client_gone) {
          asio::any_io_executor home = asio::prefer(asio::get_associated_executor(handler, self->executor_),
                                                    asio::execution::outstanding_work.tracked);
          Caller caller(command, deadline, std::move(client_gone),
                        Reply(std::move(home), Completion(std::move(handler))));
          asio::dispatch(self->executor_, [self, caller = std::move(caller)]() mutable { self->admit(caller); });
        },
        token, command, deadline, std::move(client_gone));
  }

  // Installs `slideshow` in place of the current one, which is released.
  // Callable from any thread.
  void install(Slideshow slideshow);

  // Installs `slideshow` unless another has been installed already: a
  // switch the user made while start-up's first slideshow was late is newer
  // and stays. Callable from any thread.
  void install_first(Slideshow slideshow);

  // How many remote commands wait in line for their turn. On the connectors'
  // thread only: what a test asks there to know that a request it sent has
  // reached the line, where the clock could only guess.
  std::size_t waiting() const { return turns_.size(); }

 private:
  // Where a caller's outcome goes: its completion, and its executor, kept
  // busy until the outcome has been handed to it, so that the caller's
  // runtime cannot end (and go) while this thread still reaches into it.
  // Moved by construction only: Boost 1.81's move assignment of a handler
  // nests the handler in itself without end.
  struct Reply {
    Reply(asio::any_io_executor home, Completion completion)
        : home(std::move(home)), completion(std::move(completion)) {}
    Reply(Reply&&) = default;
    Reply& operator=(Reply&&) = delete;

    asio::any_io_executor home;
    Completion completion;
  };

  // A command handed over, until it starts or is dropped.
  struct Caller {
    Caller(Command command, std::chrono::seconds deadline, std::optional<ClientGone> client_gone, Reply reply)
        : command(command), deadline(deadline), client_gone(std::move(client_gone)), reply(std::move(reply)) {}
    Caller(Caller&&) = default;
    Caller& operator=(Caller&&) = delete;

    Command command;
    std::chrono::seconds deadline;
    std::optional<ClientGone> client_gone;  // a remote command's
    Reply reply;
  };
  struct Running;

  // Everything below runs on the connectors' thread.
  // Starts a command, or puts a remote command in the line.
  void admit(Caller& caller);
  void install_now(Slideshow slideshow, bool unless_installed);
  // Starts remote commands in arrival order while the turn is free.
  void serve_turns();
  // Starts `caller`'s command on the slideshow, a remote command holding
  // the turn until it ends (which may be before this returns); or fails it
  // at once when the slideshow is out, the turn still free.
  void start(Caller& caller);
  asio::awaitable<void> exchange(std::shared_ptr<Running> running, Slideshow slideshow, std::uint64_t installed);
  // Ends the caller's wait with `outcome`, if it still waits, and lets the
  // next remote command have its turn if this one had it.
  void settle(Running& running, Result<void> outcome);
  void give_back_turn();
  void report(const Result<void>& outcome);
  static void complete(Reply reply, CommandOutcome outcome);

  ConnectorsExecutor executor_;
  std::shared_ptr<MessageSlot> message_;
  // The current slideshow while no command runs on it.
  std::optional<Slideshow> slideshow_;
  std::uint64_t installations_ = 0;
  std::deque<Caller> turns_;
  bool turn_taken_ = false;
};

}  // namespace kesta
