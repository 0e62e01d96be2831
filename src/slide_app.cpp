#include "slide_app.hpp"

#include <condition_variable>
#include <cstdlib>
#include <functional>

#include "decimal.hpp"
#include "diagnostics.hpp"
#include "embedded_files.hpp"
#include "platform/descriptors.hpp"

namespace kesta {
namespace {

// Connecting a UDP socket to this address sends nothing; it only makes the
// system choose the local address of the route to the internet.
constexpr std::string_view kRouteProbeAddress = "8.8.8.8";
constexpr unsigned short kRouteProbePort = 80;

constexpr std::string_view kNoSlideshow = "No slideshow available";

void report(MessageSlot& message, const Result<void>& outcome) {
  if (outcome) {
    message.clear();
  } else {
    message.store(outcome.error().text);
  }
}

// One command's state, shared by its caller and the task that runs it, in one
// allocation: the slideshow it took, and its outcome as the two settle it.
// The caller takes the outcome if it came in time, else gives up, and either
// way the message ends up telling what happened last.
struct PendingCommand {
  PendingCommand(std::shared_ptr<SlideshowSlot> slot, std::shared_ptr<MessageSlot> message)
      : slot(std::move(slot)), message(std::move(message)) {}

  std::shared_ptr<SlideshowSlot> slot;
  std::shared_ptr<MessageSlot> message;
  // Taken from `slot` for the command; it stays in place while it runs.
  std::optional<SlideshowSlot::Taken> taken;

  std::mutex mutex;
  std::optional<Result<void>> outcome;  // when it came in time
  // The suspended caller, until the outcome or its deadline wakes it. Moved
  // by construction only: Boost 1.81's move assignment of a handler nests
  // the handler in itself without end.
  std::optional<Resumer> caller;
  bool given_up = false;

  // The caller, if it still waits; under `mutex`.
  std::optional<Resumer> take_caller() {
    std::optional<Resumer> taken;
    if (caller) {
      taken.emplace(std::move(*caller));
      caller.reset();
    }
    return taken;
  }
};

// Resumes a caller at once when its executor runs on this thread, else
// through that executor's queue.
void wake(std::optional<Resumer> caller) {
  if (caller) std::move(*caller)(true);
}

// Runs on the runtime, so that it completes and puts the slideshow back
// even when its caller has gone.
asio::awaitable<void> finish_command(std::shared_ptr<PendingCommand> pending,
                                     asio::awaitable<Result<nlohmann::json>> exchange) {
  Result<nlohmann::json> answer = co_await std::move(exchange);
  pending->slot->put_back(std::move(*pending->taken));
  pending->taken.reset();
  Result<void> outcome = answer ? Result<void>{} : fail("Error: " + answer.error().text);

  std::unique_lock lock(pending->mutex);
  report(*pending->message, outcome);
  if (pending->given_up) co_return;
  pending->outcome = std::move(outcome);
  std::optional<Resumer> caller = pending->take_caller();
  lock.unlock();
  wake(std::move(caller));
}

// Suspends the caller until the command has an outcome or `deadline`, a
// timer of the caller's own executor, has expired.
template <class Token>
auto async_wait_for_outcome(const std::shared_ptr<PendingCommand>& pending, asio::steady_timer& deadline,
                            Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&pending, &deadline](auto handler) {
        std::unique_lock lock(pending->mutex);
        if (pending->outcome) {
          lock.unlock();
          make_resumer(std::move(handler))(false);
          return;
        }
        pending->caller.emplace(make_resumer(std::move(handler)));
        // Armed before the lock goes, so the caller cannot be back, and
        // touch the timer, before it is armed.
        deadline.async_wait([pending](boost::system::error_code error) {
          if (error) return;  // cancelled: the outcome came first
          std::unique_lock lock(pending->mutex);
          std::optional<Resumer> caller = pending->take_caller();
          lock.unlock();
          wake(std::move(caller));
        });
      },
      token);
}

// Start-up's connector work, shared by start-up and the task that does it:
// start-up waits for each step at most `limit`, then goes on.
class StartUpProgress {
 public:
  explicit StartUpProgress(std::chrono::seconds limit) : limit_(limit) {}

  enum class Step { Creating, Starting, Done };
  using Report = std::function<void(bool start_up_gave_up)>;

  // Moves on to `next`. `report` runs under the same lock as start-up's
  // report of a late step, so the message tells what happened last.
  void advance(Step next, const Report& report = {}) {
    std::lock_guard lock(mutex_);
    if (report) report(gave_up_);
    step_ = next;
    changed_.notify_all();
  }

  // Waits until `step` is over; past the deadline runs `report_late` and
  // gives up waiting for good.
  bool wait_past(Step step, const std::function<void()>& report_late) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, limit_, [&] { return step_ != step; })) return true;
    gave_up_ = true;
    report_late();
    return false;
  }

 private:
  std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Step step_ = Step::Creating;
  bool gave_up_ = false;
};

using Step = StartUpProgress::Step;

asio::awaitable<void> start_up_task(std::string application, std::shared_ptr<SlideshowSlot> slot,
                                    std::shared_ptr<MessageSlot> message, std::shared_ptr<StartUpProgress> progress) {
  Result<Slideshow> created = co_await Slideshow::create(application);
  if (!created) {
    std::string text = "Failed to create slideshow: " + created.error().text;
    print_error_line(text);
    progress->advance(Step::Done, [&](bool start_up_gave_up) {
      if (start_up_gave_up) message->store(text);
    });
    co_return;
  }
  print_line("Successfully created slideshow for " + application);
  progress->advance(Step::Starting);
  Result<nlohmann::json> started = co_await created->start();
  // The slot was made empty for this slideshow; one that the user chose
  // while start-up was late is newer and stays.
  slot->put_back({std::move(*created), 0});
  progress->advance(Step::Done, [&](bool) {
    if (started) {
      message->clear();
      return;
    }
    std::string text = "Failed to start presentation: " + started.error().text;
    print_line(text);
    message->store(text);
  });
}

asio::awaitable<void> switch_task(std::string application, std::shared_ptr<SlideshowSlot> slot) {
  Result<Slideshow> created = co_await Slideshow::create(std::move(application));
  if (!created) co_return;
  if (!co_await created->status()) co_return;
  slot->put(std::move(*created));
}

}  // namespace

std::chrono::seconds AnswerDeadlines::of(CommandKind kind) const { return kind == CommandKind::Boot ? boot : command; }

AnswerDeadlines answer_deadlines_from_environment() {
  AnswerDeadlines deadlines;
  const char* text = std::getenv("KESTA_ANSWER_DEADLINE_SECONDS");
  std::optional<std::uint32_t> seconds = text ? parse_decimal<std::uint32_t>(text) : std::nullopt;
  if (seconds && *seconds > 0) deadlines.command = std::chrono::seconds(*seconds);
  return deadlines;
}

std::string late_answer_text(std::chrono::seconds deadline) {
  return "The presentation application did not answer in time (waited " + std::to_string(deadline.count()) +
         " seconds)";
}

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
  auto progress = std::make_shared<StartUpProgress>(deadlines.command);
  asio::co_spawn(*runtime, start_up_task(application, slot, error_message, progress), asio::detached);
  bool created_in_time = progress->wait_past(Step::Creating, [&] {
    std::string text = "Failed to create slideshow: " + late_answer_text(deadlines.command);
    print_error_line(text);
    error_message->store(text);
  });
  if (created_in_time) {
    progress->wait_past(Step::Starting, [&] {
      std::string text = "Failed to start presentation: " + late_answer_text(deadlines.command);
      print_line(text);
      error_message->store(text);
    });
  }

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
  auto pending = std::make_shared<PendingCommand>(app.slideshow, app.error_message);
  pending->taken = app.slideshow->take();
  if (!pending->taken) {
    Result<void> none = fail(std::string(kNoSlideshow));
    report(*app.error_message, none);
    co_return none;
  }
  // The request goes out here, at once; the runtime waits for the answer.
  asio::co_spawn(*app.runtime, finish_command(pending, pending->taken->slideshow.run(command)), asio::detached);

  std::chrono::seconds limit = app.deadlines.of(command.kind);
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  co_await async_wait_for_outcome(pending, deadline, asio::use_awaitable);
  deadline.cancel();

  std::lock_guard lock(pending->mutex);
  if (pending->outcome) co_return std::move(*pending->outcome);
  pending->given_up = true;
  std::string text = "Error: " + late_answer_text(limit);
  app.error_message->store(text);
  co_return fail(std::move(text));
}

void switch_application(const SlideApp& app) {
  asio::co_spawn(*app.runtime, switch_task(app.application, app.slideshow), asio::detached);
}

std::string probe_local_ip() {
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  boost::system::error_code error;
  socket.open(asio::ip::udp::v4(), error);
  if (!error) platform::keep_from_children(socket.native_handle());
  if (!error) socket.bind({asio::ip::udp::v4(), 0}, error);
  if (!error) {
    asio::ip::address_v4 probe = asio::ip::make_address_v4(std::string(kRouteProbeAddress), error);
    if (!error) socket.connect({probe, kRouteProbePort}, error);
  }
  asio::ip::udp::endpoint local;
  if (!error) local = socket.local_endpoint(error);
  boost::system::error_code ignored;
  socket.close(ignored);
  if (error) return "Unable to determine IP";
  return local.address().to_string();
}

}  // namespace kesta
