#include "slide_app.hpp"

#include "diagnostics.hpp"
#include "local_address.hpp"
#include "platform/build_platform.hpp"
#include "start_up.hpp"
#include "waiters.hpp"

namespace kesta {
namespace {

constexpr std::string_view kNoSlideshow = "No slideshow available";

void report(MessageSlot& message, const Result<void>& outcome) {
  if (outcome) {
    message.clear();
  } else {
    message.store(outcome.error().text);
  }
}

// One command's state, shared by its caller and the task that runs it, in one
// allocation: the slideshow it took, the caller's lock, and its outcome as
// the two settle it, which ends up in the message either way.
struct PendingCommand : PendingOutcome {
  PendingCommand(std::shared_ptr<SlideshowSlot> slot, std::shared_ptr<MessageSlot> message)
      : PendingOutcome([message = std::move(message)](const Result<void>& outcome) { report(*message, outcome); }),
        slot(std::move(slot)) {}

  // Called by both sides; the first call unlocks, outside `hold_mutex`.
  void release_hold() {
    std::optional<AsyncMutex::Lock> released;
    std::lock_guard guard(hold_mutex);
    if (hold) released.emplace(std::move(*hold));
    hold.reset();
  }

  std::shared_ptr<SlideshowSlot> slot;
  // Taken from `slot` for the command; it stays in place while it runs.
  std::optional<SlideshowSlot::Taken> taken;
  std::mutex hold_mutex;
  std::optional<AsyncMutex::Lock> hold;
};

// Runs on the connectors' thread once the connector has answered, so that
// the command completes and puts the slideshow back even when its caller
// has gone.
void finish_command(PendingCommand& pending, const Result<nlohmann::json>& answer) {
  pending.slot->put_back(std::move(*pending.taken));
  pending.taken.reset();
  // Whatever waits for the caller's lock starts here, on this thread, and
  // finds it free; a caller back at once finds it free too.
  pending.settle(answer ? Result<void>{} : fail("Error: " + answer.error().text), [&pending] { pending.release_hold(); });
}

asio::awaitable<void> switch_task(std::string application, std::shared_ptr<SlideshowSlot> slot) {
  Result<Slideshow> created = co_await Slideshow::create(std::move(application));
  if (!created) co_return;
  if (!co_await created->status()) co_return;
  slot->put(std::move(*created));
}

// A command under way, as its caller sees it: under way, or why it could
// not start.
class StartedCommand {
 public:
  StartedCommand(Result<std::shared_ptr<PendingCommand>> pending, std::chrono::seconds deadline)
      : pending_(std::move(pending)), deadline_(deadline) {}

  // The command's outcome, waited for at most the caller's deadline. Call
  // once, or else the two halves below.
  asio::awaitable<Result<void>> outcome() {
    if (!pending_) co_return std::unexpected(std::move(pending_).error());
    asio::steady_timer timer(co_await asio::this_coro::executor);
    co_await suspend_as_waiter([&](Resumer& caller) { return (*pending_)->expect(caller, timer, deadline_); });
    co_return settled(timer);
  }

  // Wakes `caller` once the outcome is there or the deadline has passed,
  // `timer` being a timer of the caller's own executor. Then the caller takes
  // its result from `settled`.
  void wake_when_settled(Resumer caller, asio::steady_timer& timer) {
    if (!pending_ || !(*pending_)->expect(caller, timer, deadline_)) std::move(caller)(false);
  }

  Result<void> settled(asio::steady_timer& timer) {
    if (!pending_) return std::unexpected(std::move(pending_).error());
    Result<void> outcome = (*pending_)->collect(timer, deadline_);
    (*pending_)->release_hold();  // when the caller gave up first
    return outcome;
  }

 private:
  Result<std::shared_ptr<PendingCommand>> pending_;
  std::chrono::seconds deadline_;
};

// The part of run_command that does not wait: takes the slideshow and writes
// the request on the calling thread. `hold`, a lock its caller holds for the
// whole command, is released as soon as the command has ended or its caller
// has given up waiting, whichever comes first: a command that ends releases
// it on the connectors' thread, before its caller wakes.
StartedCommand begin_command(SlideApp& app, Command command, std::optional<AsyncMutex::Lock> hold = std::nullopt) {
  std::chrono::seconds deadline = app.deadlines.of(command.kind);
  auto pending = std::make_shared<PendingCommand>(app.slideshow, app.error_message);
  pending->taken = app.slideshow->take();
  if (!pending->taken) {
    Result<void> none = fail(std::string(kNoSlideshow));
    report(*app.error_message, none);
    return StartedCommand(std::unexpected(std::move(none).error()), deadline);
  }
  if (hold) pending->hold.emplace(std::move(*hold));
  // The request goes out here, at once; the connectors' thread takes the
  // answer.
  pending->taken->slideshow.run_then(command,
                                     [pending](Result<nlohmann::json> answer) { finish_command(*pending, answer); });
  return StartedCommand(std::move(pending), deadline);
}

}  // namespace

std::string default_application() {
  return build_platform() == Platform::Linux ? "impress" : "powerpoint";
}

std::optional<SlideshowSlot::Taken> SlideshowSlot::take() {
  std::lock_guard lock(mutex_);
  if (!slideshow_) return std::nullopt;
  return Taken{*std::exchange(slideshow_, std::nullopt), installations_};
}

void SlideshowSlot::put_back(Taken taken) {
  std::lock_guard lock(mutex_);
  // With no installation since the take, the slot has stayed empty. Else
  // `taken` is released as the call ends, after the lock.
  if (taken.installations == installations_) slideshow_ = std::move(taken.slideshow);
}

void SlideshowSlot::put(Slideshow slideshow) {
  std::optional<Slideshow> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(slideshow_, std::move(slideshow));
    ++installations_;
  }
  // `replaced` is released here, outside the lock.
}

void MessageSlot::store(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

void MessageSlot::clear() {
  std::lock_guard lock(mutex_);
  text_.reset();
}

void MessageSlot::pin(std::string text) {
  std::lock_guard lock(mutex_);
  pinned_ = std::move(text);
}

void MessageSlot::unpin() {
  std::lock_guard lock(mutex_);
  pinned_.reset();
}

std::optional<std::string> MessageSlot::read() {
  std::lock_guard lock(mutex_);
  return pinned_ ? pinned_ : text_;
}

SlideApp SlideApp::create(std::shared_ptr<Runtime> runtime, AnswerDeadlines deadlines) {
  std::string application = default_application();
  print_line("Initializing SlideApp with application: " + application);

  auto slot = std::make_shared<SlideshowSlot>(std::nullopt);
  auto error_message = std::make_shared<MessageSlot>();
  start_first_slideshow(*runtime, application, slot, error_message, deadlines.command);

  PortSender port_sender(kDefaultPort);
  return SlideApp{
      .application = std::move(application),
      .local_ip = probe_local_ip(),
      .port_input = std::to_string(kDefaultPort),
      .slide_input = "",
      .slideshow = std::move(slot),
      .error_message = std::move(error_message),
      .runtime = std::move(runtime),
      .port_sender = std::move(port_sender),
      .deadlines = deadlines,
  };
}

asio::awaitable<Result<void>> run_command(SlideApp& app, Command command) {
  StartedCommand started = begin_command(app, command);
  co_return co_await started.outcome();
}

asio::awaitable<std::optional<Result<void>>> run_command_in_turn(SlideApp& app, AsyncMutex& turn, Command command,
                                                                 std::function<bool()> abandoned) {
  if (std::optional<AsyncMutex::Lock> free = turn.try_lock()) {
    co_return co_await begin_command(app, command, std::move(free)).outcome();
  }
  // Set by the step on the thread that hands the turn over, while this
  // coroutine is suspended; read once it is back.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<StartedCommand> started;
  co_await turn.lock_then([&](AsyncMutex::Lock held, Resumer caller) {
    if (abandoned()) return std::move(caller)(false);  // the turn passes on as `held` goes
    started.emplace(begin_command(app, command, std::move(held)));
    started->wake_when_settled(std::move(caller), timer);
  });
  if (!started) co_return std::nullopt;
  co_return started->settled(timer);
}

void switch_application(const SlideApp& app) {
  asio::co_spawn(*app.runtime, switch_task(app.application, app.slideshow), asio::detached);
}

}  // namespace kesta
