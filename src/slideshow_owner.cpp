#include "slideshow_owner.hpp"

#include "command_deadline.hpp"

namespace kesta {
namespace {

constexpr std::string_view kNoSlideshow = "No slideshow available";

}  // namespace

// A command on the slideshow, from its start to its end; its caller waits
// for it until the outcome or the deadline, whichever comes first.
struct SlideshowOwner::Running {
  Running(const ConnectorsExecutor& executor, Caller& from)
      : command(from.command), wait(from.deadline), holds_turn(from.client_gone.has_value()), deadline(executor) {
    caller.emplace(std::move(from.reply));
  }

  Command command;
  std::chrono::seconds wait;
  bool holds_turn;
  asio::steady_timer deadline;
  // Until the caller is completed.
  std::optional<Reply> caller;
};

SlideshowOwner::SlideshowOwner(ConnectorsExecutor executor, std::optional<Slideshow> first,
                               std::shared_ptr<MessageSlot> message)
    : executor_(std::move(executor)), message_(std::move(message)), slideshow_(std::move(first)) {}

void SlideshowOwner::install(Slideshow slideshow) {
  asio::dispatch(executor_, [self = shared_from_this(), slideshow = std::move(slideshow)]() mutable {
    self->install_now(std::move(slideshow), false);
  });
}

void SlideshowOwner::install_first(Slideshow slideshow) {
  asio::dispatch(executor_, [self = shared_from_this(), slideshow = std::move(slideshow)]() mutable {
    self->install_now(std::move(slideshow), true);
  });
}

void SlideshowOwner::install_now(Slideshow slideshow, bool unless_installed) {
  if (unless_installed && installations_ != 0) return;
  slideshow_.emplace(std::move(slideshow));
  if (!unless_installed) ++installations_;
}

void SlideshowOwner::admit(Caller& caller) {
  // A remote command whose turn is now starts at once: its client has had
  // no time to go.
  if (!caller.client_gone || (!turn_taken_ && turns_.empty())) {
    start(caller);
  } else {
    turns_.push_back(std::move(caller));
  }
}

void SlideshowOwner::serve_turns() {
  while (!turn_taken_ && !turns_.empty()) {
    Caller next(std::move(turns_.front()));
    turns_.pop_front();
    if ((*next.client_gone)()) {
      complete(std::move(next.reply), std::nullopt);
    } else {
      start(next);
    }
  }
}

void SlideshowOwner::start(Caller& caller) {
  if (!slideshow_) {
    Result<void> none = fail(std::string(kNoSlideshow));
    report(none);
    complete(std::move(caller.reply), std::move(none));
    return;
  }
  if (caller.client_gone) turn_taken_ = true;
  auto running = std::make_shared<Running>(executor_, caller);
  Slideshow slideshow(std::move(*slideshow_));
  slideshow_.reset();
  // Starts here, on this thread: the request is written before this
  // returns, and the deadline armed only then, off the request's road.
  asio::co_spawn(executor_, exchange(running, std::move(slideshow), installations_), asio::detached);
  if (!running->caller) return;  // it ended at once: the connector is gone
  running->deadline.expires_after(running->wait);
  running->deadline.async_wait([self = shared_from_this(), running](boost::system::error_code error) {
    // An expiry already queued when the outcome came finds the caller gone.
    if (error || !running->caller) return;
    Result<void> late = fail("Error: " + late_answer_text(running->wait));
    self->report(late);
    self->settle(*running, std::move(late));
  });
}

asio::awaitable<void> SlideshowOwner::exchange(std::shared_ptr<Running> running, Slideshow slideshow,
                                               std::uint64_t installed) {
  Result<nlohmann::json> answer = co_await slideshow.run(running->command);
  running->deadline.cancel();
  // Else a switch has installed another meanwhile, and this one goes with
  // the frame.
  if (installed == installations_) slideshow_.emplace(std::move(slideshow));
  Result<void> outcome = answer ? Result<void>{} : fail("Error: " + answer.error().text);
  report(outcome);
  settle(*running, std::move(outcome));
}

void SlideshowOwner::settle(Running& running, Result<void> outcome) {
  if (!running.caller) return;  // it gave up waiting before
  Reply caller(std::move(*running.caller));
  running.caller.reset();
  if (std::exchange(running.holds_turn, false)) give_back_turn();
  complete(std::move(caller), std::move(outcome));
}

void SlideshowOwner::give_back_turn() {
  turn_taken_ = false;
  // The next turn comes from this thread's queue, not from inside the
  // command that just ended, which may itself be the start of a turn.
  if (!turns_.empty()) asio::post(executor_, [self = shared_from_this()] { self->serve_turns(); });
}

void SlideshowOwner::report(const Result<void>& outcome) {
  if (outcome) {
    message_->clear();
  } else {
    message_->store(outcome.error().text);
  }
}

void SlideshowOwner::complete(Reply reply, CommandOutcome outcome) {
  asio::post(reply.home, [completion = std::move(reply.completion), outcome = std::move(outcome)]() mutable {
    std::move(completion)(std::move(outcome));
  });
  // `reply.home` lets its executor go only now, after the hand-over.
}

}  // namespace kesta
