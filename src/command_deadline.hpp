#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "asio.hpp"
#include "error.hpp"
#include "resumer.hpp"
#include "slideshow.hpp"

namespace kesta {

// How long a caller waits for a command's answer before it gives up waiting;
// the command itself goes on. BOOT may have to start the application.
struct AnswerDeadlines {
  std::chrono::seconds command{15};
  std::chrono::seconds boot{60};

  std::chrono::seconds of(CommandKind kind) const;
};

// The defaults, with the command deadline from the environment variable
// KESTA_ANSWER_DEADLINE_SECONDS when it holds a whole number of seconds from
// 1 up: the end-to-end tests shorten the waits they must outlast. Nothing
// else sets it.
AnswerDeadlines answer_deadlines_from_environment();

// What a caller reports when `deadline` passed without an answer.
std::string late_answer_text(std::chrono::seconds deadline);

// A command's outcome, raced against its caller's deadline. The task that
// runs the command always settles it, however late; the caller waits for it
// at most a deadline. Every report of the outcome runs under one lock, so
// whatever is reported last tells what happened last. Shared by the caller
// and the task: create it with std::make_shared.
class PendingOutcome : public std::enable_shared_from_this<PendingOutcome> {
 public:
  using Report = std::function<void(const Result<void>& outcome)>;

  explicit PendingOutcome(Report report) : report_(std::move(report)) {}

  // The task's side: reports `outcome` and hands it to the caller, unless the
  // caller has given up. `before_waking` runs after the report, outside the
  // lock, before the caller is woken: what the caller would otherwise find
  // still in use (its lock) is let go there.
  void settle(Result<void> outcome, const std::function<void()>& before_waking = {});

  // The caller's side, in two halves, so that whoever suspends the caller
  // may arm its wait. `expect` keeps `caller` (moved from) until the outcome
  // or the expiry of `deadline` on `timer`, a timer of the caller's own
  // executor that nothing else touches meanwhile, and returns true; or
  // returns false, leaving `caller` alone, when the outcome is already there.
  // Once back, the caller takes from `collect` the outcome if it came within
  // `deadline`. Else `collect` gives up waiting, and reports and returns the
  // failure "Error: " and late_answer_text(deadline); the task's later
  // outcome is still reported.
  bool expect(Resumer& caller, asio::steady_timer& timer, std::chrono::seconds deadline);
  Result<void> collect(asio::steady_timer& timer, std::chrono::seconds deadline);

 private:
  // The caller, if it still waits; under `mutex_`.
  std::optional<Resumer> take_caller();

  Report report_;
  std::mutex mutex_;
  std::optional<Result<void>> outcome_;  // when it came in time
  // The suspended caller, until the outcome or its deadline wakes it. Moved
  // by construction only (see Resumer).
  std::optional<Resumer> caller_;
  bool given_up_ = false;
};

}  // namespace kesta
