#include "slideshow_owner.hpp"

namespace kesta {
namespace {

constexpr std::string_view kNoSlideshow = "No slideshow available";

}  // namespace

// A command on the slideshow, from its start to its end; its caller waits
// for it until the outcome or the deadline, whichever comes first.
struct SlideshowOwner::Running {
  Running(const IoExecutor& io, PendingCommand& from, std::chrono::seconds deadline)
      : command(from.command), remote(from.remote()), deadline(deadline), deadline_timer(io) {
    reply.emplace(std::move(from.reply));
  }

  Command command;
  bool remote;
  std::chrono::seconds deadline;
  asio::steady_timer deadline_timer;
  // Until the caller is completed.
  std::optional<Reply> reply;
};

SlideshowOwner::SlideshowOwner(IoExecutor io, std::optional<Slideshow> first, std::shared_ptr<MessageSlot> message,
                               AnswerDeadlines deadlines)
    : io_(std::move(io)), message_(std::move(message)), deadlines_(deadlines), slideshow_(std::move(first)) {}

void SlideshowOwner::install(Slideshow slideshow, SlideshowSource source) {
  asio::dispatch(io_, [self = shared_from_this(), slideshow = std::move(slideshow), source]() mutable {
    if (source == SlideshowSource::StartUp && self->installations_ != 0) return;
    self->slideshow_.emplace(std::move(slideshow));
    if (source == SlideshowSource::Switch) ++self->installations_;
  });
}

void SlideshowOwner::admit(PendingCommand& pending) {
  if (!pending.remote()) {
    start(pending);
  } else if (!turn_taken_ && line_.empty()) {
    take_turn(pending);
  } else {
    line_.push_back(std::move(pending));
  }
}

void SlideshowOwner::serve_line() {
  while (!turn_taken_ && !line_.empty()) {
    PendingCommand next(std::move(line_.front()));
    line_.pop_front();
    take_turn(next);
  }
}

void SlideshowOwner::take_turn(PendingCommand& pending) {
  if ((*pending.client_gone)()) {
    complete(std::move(pending.reply), std::nullopt);
  } else {
    start(pending);
  }
}

void SlideshowOwner::start(PendingCommand& pending) {
  if (!slideshow_) {
    Result<void> none = fail(std::string(kNoSlideshow));
    report(none);
    complete(std::move(pending.reply), std::move(none));
    return;
  }
  if (pending.remote()) turn_taken_ = true;
  auto running = std::make_shared<Running>(io_, pending, deadlines_.of(pending.command.kind));
  Slideshow slideshow(std::move(*slideshow_));
  slideshow_.reset();
  // Starts here, on this thread: the request is written before this
  // returns, and the deadline armed only then, off the request's road.
  asio::co_spawn(io_, exchange(running, std::move(slideshow), installations_), asio::detached);
  if (!running->reply) return;  // it ended at once: the connector is gone
  running->deadline_timer.expires_after(running->deadline);
  running->deadline_timer.async_wait([self = shared_from_this(), running](boost::system::error_code error) {
    // An expiry already queued when the outcome came finds the reply gone.
    if (error || !running->reply) return;
    Result<void> late = fail("Error: " + late_answer_text(running->deadline));
    self->report(late);
    self->settle(*running, std::move(late));
  });
}

asio::awaitable<void> SlideshowOwner::exchange(std::shared_ptr<Running> running, Slideshow slideshow,
                                               std::uint64_t installed) {
  Result<nlohmann::json> answer = co_await slideshow.send(running->command);
  running->deadline_timer.cancel();
  // Else a switch has installed another meanwhile, and this one goes with
  // the frame.
  if (installed == installations_) slideshow_.emplace(std::move(slideshow));
  Result<void> outcome = answer ? Result<void>{} : fail("Error: " + answer.error().text);
  report(outcome);
  settle(*running, std::move(outcome));
}

void SlideshowOwner::settle(Running& running, Result<void> outcome) {
  if (!running.reply) return;  // it gave up waiting before
  Reply reply(std::move(*running.reply));
  running.reply.reset();
  if (running.remote) end_turn();
  complete(std::move(reply), std::move(outcome));
}

void SlideshowOwner::end_turn() {
  turn_taken_ = false;
  // The next turn comes from this thread's queue, not from inside the
  // command that just ended, which may itself be the start of a turn.
  if (!line_.empty()) asio::post(io_, [self = shared_from_this()] { self->serve_line(); });
}

void SlideshowOwner::report(const Result<void>& outcome) {
  if (outcome) {
    message_->clear();
  } else {
    message_->store(outcome.error().text);
  }
}

void SlideshowOwner::complete(Reply reply, CommandOutcome outcome) {
  asio::post(reply.executor, [completion = std::move(reply.completion), outcome = std::move(outcome)]() mutable {
    std::move(completion)(std::move(outcome));
  });
  // `reply.executor` lets its runtime go only now, after the hand-over.
}

}  // namespace kesta
