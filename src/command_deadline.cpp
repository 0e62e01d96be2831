#include "command_deadline.hpp"

#include <cstdlib>

#include "decimal.hpp"

namespace kesta {
namespace {

// Resumes a caller at once when its executor runs on this thread, else
// through that executor's queue.
void wake_caller(std::optional<Resumer> caller) {
  if (caller) std::move(*caller)(true);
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

void PendingOutcome::settle(Result<void> outcome, const std::function<void()>& before_waking) {
  std::unique_lock lock(mutex_);
  report_(outcome);
  std::optional<Resumer> caller;
  if (!given_up_) {
    outcome_ = std::move(outcome);
    caller = take_caller();
  }
  lock.unlock();
  if (before_waking) before_waking();
  wake_caller(std::move(caller));
}

bool PendingOutcome::expect(Resumer& caller, asio::steady_timer& timer, std::chrono::seconds deadline) {
  std::lock_guard lock(mutex_);
  if (outcome_) return false;
  caller_.emplace(std::move(caller));
  // Armed before the lock goes, so the caller cannot be back, and touch the
  // timer, before it is armed.
  timer.expires_after(deadline);
  timer.async_wait([self = shared_from_this()](boost::system::error_code error) {
    if (error) return;  // cancelled: the outcome came first
    std::unique_lock lock(self->mutex_);
    std::optional<Resumer> caller = self->take_caller();
    lock.unlock();
    wake_caller(std::move(caller));
  });
  return true;
}

Result<void> PendingOutcome::collect(asio::steady_timer& timer, std::chrono::seconds deadline) {
  timer.cancel();
  std::lock_guard lock(mutex_);
  if (outcome_) return std::move(*outcome_);
  given_up_ = true;
  Result<void> late = fail("Error: " + late_answer_text(deadline));
  report_(late);
  return late;
}

std::optional<Resumer> PendingOutcome::take_caller() {
  std::optional<Resumer> taken;
  if (caller_) {
    taken.emplace(std::move(*caller_));
    caller_.reset();
  }
  return taken;
}

}  // namespace kesta
