#include "start_up.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

#include "command_deadline.hpp"
#include "diagnostics.hpp"
#include "local_address.hpp"

namespace kesta {
namespace {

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

  // Waits until `step` is over; past the deadline runs `report_late` with
  // the step and gives up waiting for good.
  bool wait_past(Step step, const std::function<void(Step)>& report_late) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, limit_, [&] { return step_ != step; })) return true;
    gave_up_ = true;
    report_late(step);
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

// Prints why `step` failed, on standard error for the creation and on
// standard output for the start, and returns the line for the message.
std::string report_failure(Step step, std::string_view reason) {
  if (step == Step::Creating) {
    std::string text = "Failed to create slideshow: " + std::string(reason);
    print_error_line(text);
    return text;
  }
  std::string text = "Failed to start presentation: " + std::string(reason);
  print_line(text);
  return text;
}

asio::awaitable<void> start_up_task(std::string application, SharedSlideApp app,
                                    std::shared_ptr<StartUpProgress> progress) {
  Result<Slideshow> created = co_await Slideshow::create(application, app.io);
  if (!created) {
    std::string text = report_failure(Step::Creating, created.error().text);
    progress->advance(Step::Done, [&](bool start_up_gave_up) {
      if (start_up_gave_up) app.error_message->store(text);
    });
    co_return;
  }
  print_line("Successfully created slideshow for " + application);
  progress->advance(Step::Starting);
  Result<nlohmann::json> started = co_await created->send({CommandKind::Start});
  // One that the user chose while start-up was late is newer and stays.
  app.owner->install(std::move(*created), SlideshowSource::StartUp);
  progress->advance(Step::Done, [&](bool) {
    if (started) {
      app.error_message->clear();
    } else {
      app.error_message->store(report_failure(Step::Starting, started.error().text));
    }
  });
}

}  // namespace

SlideApp create_slide_app(std::shared_ptr<Runtime> runtime, IoExecutor io, AnswerDeadlines deadlines) {
  std::string application = default_application();
  print_line("Initializing SlideApp with application: " + application);
  SharedSlideApp shared = SharedSlideApp::make(std::move(runtime), io, std::nullopt, kDefaultPort, deadlines);
  start_first_slideshow(shared, application);
  // The address watch looks the name up, which may take seconds.
  auto addresses = std::make_shared<LocalAddressSlot>(read_local_addresses());
  return SlideApp{std::move(shared), std::move(application), std::move(addresses), std::to_string(kDefaultPort), ""};
}

void start_first_slideshow(const SharedSlideApp& app, const std::string& application) {
  const std::chrono::seconds limit = app.owner->deadlines().command;
  auto progress = std::make_shared<StartUpProgress>(limit);
  asio::co_spawn(app.io, start_up_task(application, app, progress), asio::detached);
  auto report_late = [&](Step step) { app.error_message->store(report_failure(step, late_answer_text(limit))); };
  if (progress->wait_past(Step::Creating, report_late)) progress->wait_past(Step::Starting, report_late);
}

}  // namespace kesta
