#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "asio.hpp"
#include "error.hpp"
#include "hand_over_mailbox.hpp"
#include "message_slot.hpp"
#include "slideshow.hpp"

namespace kesta {

// What a caller learns of its command: the outcome, or nothing when the
// command never ran because its client had gone before its turn came.
using CommandOutcome = std::optional<Result<void>>;

// A remote command's place in the line: remote commands run one at a time,
// in arrival order. For a command that had to wait, `client_gone` is asked
// when its turn comes, by the owner, while the caller is suspended waiting
// for its completion; true drops the command, so that a remote that retries
// never moves the show twice.
struct Turn {
  std::function<bool()> client_gone;
};

// The one owner of everything a command touches: the current slideshow, the
// count of slideshows installed, the remote commands waiting for their turn
// and each caller's deadline. All of it lives on one thread, the connectors'
// thread, which also reads every connector's answer, so none of it is locked:
// a caller on any thread hands its command over (through a hand-over mailbox)
// and awaits one completion, delivered on its own executor. A caller on the
// connectors' thread itself (the remote control's first worker) is served
// without a hop, from the request to the response; a remote command handed
// over while another holds the turn wakes nobody, and is taken into the line
// when that turn is given back.
//
// The rules it keeps:
// - A command has the slideshow to itself while it runs. A window command
//   that finds it out, or finds none installed, fails at once with "No
//   slideshow available"; so does a remote command whose turn comes then.
// - A remote command's turn passes to the next when it has ended, or when
//   its caller has stopped waiting, whichever comes first.
// - A caller waits at most its deadline from the command's start. Then it
//   gets "Error: " and late_answer_text(), while the command goes on.
// - Every outcome, and every caller that gave up, is reported in the message
//   (success clears it, a failure stores its text) in the order they happen,
//   so the message tells what happened last.
// - A slideshow installed while a command runs stays: the command's own one
//   is released when it ends, so a late command never undoes a switch.
//
// Commands start where they are handed over: their request goes out from the
// connectors' thread, and a remote command whose turn comes starts on the
// spot, while the response of the one before is still being written.
class SlideshowOwner : public std::enable_shared_from_this<SlideshowOwner> {
 public:
  using Completion = asio::any_completion_handler<void(CommandOutcome)>;

  // An owner holding `first` (or none), reporting in `message`. It runs on
  // the connectors' thread; when that thread cannot be started (then no
  // connector can be either), on a strand of `runtime`.
  static std::shared_ptr<SlideshowOwner> create(Runtime& runtime, std::optional<Slideshow> first,
                                                std::shared_ptr<MessageSlot> message);

  // Runs `command`, as a remote command when `turn` is given, else as a
  // window command; `deadline` is how long the caller waits once it has
  // started. Completes once, with the outcome, on the caller's executor.
  // Callable from any thread.
  template <class Token>
  auto run(Command command, std::chrono::seconds deadline, std::optional<Turn> turn, Token&& token) {
    return asio::async_initiate<Token, void(CommandOutcome)>(
        [self = shared_from_this()](auto handler, Command command, std::chrono::seconds deadline,
                                    std::optional<Turn> turn) {
          asio::any_io_executor home = asio::prefer(asio::get_associated_executor(handler, self->executor_),
                                                    asio::execution::outstanding_work.tracked);
          Reply reply(std::move(home), Completion(std::move(handler)));
          self->deliver(Caller(command, deadline, std::move(turn), std::move(reply)));
        },
        token, command, deadline, std::move(turn));
  }

  // Installs `slideshow` in place of the current one, which is released.
  // Callable from any thread.
  void install(Slideshow slideshow);

  // Installs `slideshow` unless another has been installed already: a
  // switch the user made while start-up's first slideshow was late is newer
  // and stays. Callable from any thread.
  void install_first(Slideshow slideshow);

  explicit SlideshowOwner(asio::any_io_executor executor, std::optional<Slideshow> first,
                          std::shared_ptr<MessageSlot> message);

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

  // A command handed over, until its command starts or it is dropped.
  struct Caller {
    Caller(Command command, std::chrono::seconds deadline, std::optional<Turn> turn, Reply reply)
        : command(command), deadline(deadline), turn(std::move(turn)), reply(std::move(reply)) {}
    Caller(Caller&&) = default;
    Caller& operator=(Caller&&) = delete;

    Command command;
    std::chrono::seconds deadline;
    std::optional<Turn> turn;
    Reply reply;
  };
  struct Installation {
    Slideshow slideshow;
    bool unless_installed;  // start-up's first, which a switch outranks
  };
  using Delivery = std::variant<Caller, Installation>;
  struct Running;

  // Any thread: hands `delivery` to the owner's thread. A remote command
  // handed over while the turn is taken waits in the mailbox, waking nobody,
  // until the turn is given back; everything else is received at once
  // (inline when called on the owner's thread).
  void deliver(Delivery delivery);
  // The rest run on the owner's thread.
  void receive(std::vector<Delivery> deliveries);
  void install_now(Installation& installation);
  // Starts a command, or puts a remote command in the line.
  void admit(Caller& caller);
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
  // The last step of every path: the caller's coroutine may resume right
  // here, on this thread, and hand over its next command.
  static void complete(Reply reply, CommandOutcome outcome);

  asio::any_io_executor executor_;
  HandOverMailbox<Delivery> mailbox_;
  std::shared_ptr<MessageSlot> message_;
  // The current slideshow while no command runs on it.
  std::optional<Slideshow> slideshow_;
  std::uint64_t installations_ = 0;
  std::deque<Caller> turns_;
  bool turn_taken_ = false;
  bool serving_turns_ = false;
};

}  // namespace kesta
