#include "slideshow_owner.hpp"

#include "command_deadline.hpp"
#include "connector_thread.hpp"

namespace kesta {
namespace {

constexpr std::string_view kNoSlideshow = "No slideshow available";

}  // namespace

// A command on the slideshow, from its start to its end; its caller waits
// for it until the outcome or the deadline, whichever comes first.
struct SlideshowOwner::Running {
  Running(const asio::any_io_executor& executor, Caller& from)
      : command(from.command), wait(from.deadline), holds_turn(from.turn.has_value()), deadline(executor) {
    caller.emplace(std::move(from.reply));
  }

  Command command;
  std::chrono::seconds wait;
  bool holds_turn;
  asio::steady_timer deadline;
  // Until the caller is completed.
  std::optional<Reply> caller;
};

std::shared_ptr<SlideshowOwner> SlideshowOwner::create(Runtime& runtime, std::optional<Slideshow> first,
                                                       std::shared_ptr<MessageSlot> message) {
  Result<asio::io_context::executor_type> connectors = connector_thread();
  asio::any_io_executor executor = connectors ? asio::any_io_executor(*connectors)
                                              : asio::any_io_executor(asio::make_strand(runtime));
  return std::make_shared<SlideshowOwner>(std::move(executor), std::move(first), std::move(message));
}

SlideshowOwner::SlideshowOwner(asio::any_io_executor executor, std::optional<Slideshow> first,
                               std::shared_ptr<MessageSlot> message)
    : executor_(std::move(executor)), message_(std::move(message)), slideshow_(std::move(first)) {}

void SlideshowOwner::install(Slideshow slideshow) {
  deliver(Installation{std::move(slideshow), false});
}

void SlideshowOwner::install_first(Slideshow slideshow) {
  deliver(Installation{std::move(slideshow), true});
}

void SlideshowOwner::deliver(Delivery delivery) {
  const auto* caller = std::get_if<Caller>(&delivery);
  bool may_wait = caller && caller->turn;
  if (!mailbox_.put(std::move(delivery), may_wait)) return;
  asio::dispatch(executor_, [self = shared_from_this()] { self->receive(self->mailbox_.take_when_asked()); });
}

void SlideshowOwner::receive(std::vector<Delivery> deliveries) {
  for (Delivery& delivery : deliveries) {
    if (auto* caller = std::get_if<Caller>(&delivery)) {
      admit(*caller);
    } else {
      install_now(std::get<Installation>(delivery));
    }
  }
}

void SlideshowOwner::install_now(Installation& installation) {
  if (installation.unless_installed && installations_ != 0) return;
  slideshow_.emplace(std::move(installation.slideshow));
  if (!installation.unless_installed) ++installations_;
}

void SlideshowOwner::admit(Caller& caller) {
  // A remote command whose turn is now starts at once: its client has had
  // no time to go.
  if (!caller.turn || (!turn_taken_ && turns_.empty())) {
    start(caller);
  } else {
    turns_.push_back(std::move(caller));
    serve_turns();
  }
}

void SlideshowOwner::serve_turns() {
  // A command that ends at once (its connector gone) hands the turn on from
  // inside the loop below; the loop itself goes on with the line.
  if (serving_turns_) return;
  serving_turns_ = true;
  while (!turn_taken_ && !turns_.empty()) {
    Caller next(std::move(turns_.front()));
    turns_.pop_front();
    if (next.turn->client_gone()) {
      complete(std::move(next.reply), std::nullopt);
      continue;
    }
    start(next);
  }
  serving_turns_ = false;
}

void SlideshowOwner::start(Caller& caller) {
  if (!slideshow_) {
    Result<void> none = fail(std::string(kNoSlideshow));
    report(none);
    complete(std::move(caller.reply), std::move(none));
    return;
  }
  if (caller.turn) {
    turn_taken_ = true;
    mailbox_.promise_to_take();
  }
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
  // What was handed over while the turn was held is received as if it had
  // come then: remote commands join the line behind those already in it.
  receive(mailbox_.take_ending_promise());
  turn_taken_ = false;
  serve_turns();
}

void SlideshowOwner::report(const Result<void>& outcome) {
  if (outcome) {
    message_->clear();
  } else {
    message_->store(outcome.error().text);
  }
}

void SlideshowOwner::complete(Reply reply, CommandOutcome outcome) {
  asio::dispatch(reply.home, [completion = std::move(reply.completion), outcome = std::move(outcome)]() mutable {
    std::move(completion)(std::move(outcome));
  });
  // `reply.home` lets its executor go only now, after the hand-over.
}

}  // namespace kesta
