#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "asio.hpp"
#include "client_gone.hpp"
#include "command_deadline.hpp"
#include "error.hpp"
#include "io_thread.hpp"
#include "message_slot.hpp"
#include "slideshow.hpp"

namespace kesta {

// What a caller learns of its command: the outcome, or nothing when the
// command never ran because its client had gone when its turn came.
using CommandOutcome = std::optional<Result<void>>;

// Where a slideshow to install comes from.
enum class SlideshowSource {
  Switch,   // the user chose an application: it replaces the current one
  StartUp,  // start-up's first: it stays out if a switch came first
};

// The one owner of everything a command touches: the current slideshow, the
// count of slideshows installed, the line of remote commands waiting for
// their turn and each caller's deadline. All of it lives on the I/O thread,
// which also reads every connector's answer and every request, so none of it
// is locked.
//
// A caller on another thread (the window's runtime) hands its command over
// with one dispatch to the I/O thread; a remote command's handler is already
// there and is served without a hop. The outcome goes back with a post to
// the caller's executor, so no caller's code ever runs inside the owner's
// own steps.
//
// The rules it keeps:
// - A command has the slideshow to itself while it runs. A window command
//   that finds it out, or finds none installed, fails at once with "No
//   slideshow available"; so does a remote command whose turn comes then.
// - Remote commands take turns, in the order in which they reach the owner.
//   A remote command's turn passes to the next when it has ended, or when
//   its caller has stopped waiting, whichever comes first.
// - A remote command runs nothing when its client has gone by the time its
//   turn comes, at once or after waiting in line (its ClientGone, asked
//   then, says so), so that a remote that retries never moves the show
//   twice; its caller gets no outcome.
// - A caller waits at most its deadline (AnswerDeadlines) from the
//   command's start. Then it gets "Error: " and late_answer_text(), while
//   the command goes on.
// - Every outcome, and every caller that gave up, is reported in the message
//   (success clears it, a failure stores its text) in the order they happen,
//   so the message tells what happened last.
// - A slideshow installed while a command runs stays: the command's own one
//   is released when it ends, so a late command never undoes a switch.
class SlideshowOwner : public std::enable_shared_from_this<SlideshowOwner> {
 public:
  using Completion = asio::any_completion_handler<void(CommandOutcome)>;

  // An owner holding `first` (or none), reporting in `message`, on the I/O
  // thread `io`.
  SlideshowOwner(IoExecutor io, std::optional<Slideshow> first, std::shared_ptr<MessageSlot> message,
                 AnswerDeadlines deadlines);

  // Runs `command` as the window does. Completes once, with an outcome, on
  // the caller's executor. Callable from any thread.
  template <class Token>
  auto run(Command command, Token&& token) {
    return initiate(command, std::nullopt, std::forward<Token>(token));
  }

  // Runs `command` for a remote, whose client `client_gone` tells about when
  // asked, on the I/O thread. Completes once, on the caller's executor.
  // Callable from any thread.
  template <class Token>
  auto run_remote(Command command, ClientGone client_gone, Token&& token) {
    return initiate(command, std::move(client_gone), std::forward<Token>(token));
  }

  // Installs `slideshow` in place of the current one, which is released,
  // unless it comes from start-up and a switch was installed first: the
  // user's choice is newer and stays. Callable from any thread.
  void install(Slideshow slideshow, SlideshowSource source);

  const AnswerDeadlines& deadlines() const { return deadlines_; }

  // How many remote commands wait in line for their turn. On the I/O
  // thread only: what a test asks there to know that a request it sent has
  // reached the line, where the clock could only guess.
  std::size_t waiting_in_line() const { return line_.size(); }

 private:
  // Where a caller's outcome goes: its completion, and its executor, kept
  // busy until the outcome has been handed to it, so that the caller's
  // runtime cannot end (and go) while the I/O thread still reaches into it.
  // Moved by construction only: Boost 1.81's move assignment of a handler
  // nests the handler in itself without end.
  struct Reply {
    Reply(asio::any_io_executor executor, Completion completion)
        : executor(std::move(executor)), completion(std::move(completion)) {}
    Reply(Reply&&) = default;
    Reply& operator=(Reply&&) = delete;

    asio::any_io_executor executor;
    Completion completion;
  };

  // A command handed over, until it starts or is dropped.
  struct PendingCommand {
    PendingCommand(Command command, std::optional<ClientGone> client_gone, Reply reply)
        : command(command), client_gone(std::move(client_gone)), reply(std::move(reply)) {}
    PendingCommand(PendingCommand&&) = default;
    PendingCommand& operator=(PendingCommand&&) = delete;

    bool remote() const { return client_gone.has_value(); }

    Command command;
    std::optional<ClientGone> client_gone;  // a remote command's
    Reply reply;
  };
  struct Running;

  template <class Token>
  auto initiate(Command command, std::optional<ClientGone> client_gone, Token&& token) {
    return asio::async_initiate<Token, void(CommandOutcome)>(
        [self = shared_from_this()](auto handler, Command command, std::optional<ClientGone> client_gone) {
          asio::any_io_executor executor = asio::prefer(asio::get_associated_executor(handler, self->io_),
                                                        asio::execution::outstanding_work.tracked);
          PendingCommand pending(command, std::move(client_gone),
                                 Reply(std::move(executor), Completion(std::move(handler))));
          asio::dispatch(self->io_, [self, pending = std::move(pending)]() mutable { self->admit(pending); });
        },
        token, command, std::move(client_gone));
  }

  // Everything below runs on the I/O thread.
  // Starts a command, or puts a remote command in the line.
  void admit(PendingCommand& pending);
  // Starts remote commands in line while the turn is free.
  void serve_line();
  // A remote command's turn has come: runs it, unless its client has gone.
  void take_turn(PendingCommand& pending);
  // Starts the command on the slideshow, a remote command holding the turn
  // until it ends (which may be before this returns); or fails it at once
  // when the slideshow is out, the turn still free.
  void start(PendingCommand& pending);
  asio::awaitable<void> exchange(std::shared_ptr<Running> running, Slideshow slideshow, std::uint64_t installed);
  // Ends the caller's wait with `outcome`, if it still waits, and lets the
  // next remote command have its turn if this one had it.
  void settle(Running& running, Result<void> outcome);
  void end_turn();
  void report(const Result<void>& outcome);
  static void complete(Reply reply, CommandOutcome outcome);

  IoExecutor io_;
  std::shared_ptr<MessageSlot> message_;
  AnswerDeadlines deadlines_;
  // The current slideshow while no command runs on it.
  std::optional<Slideshow> slideshow_;
  std::uint64_t installations_ = 0;
  std::deque<PendingCommand> line_;
  bool turn_taken_ = false;
};

}  // namespace kesta
