#include "async_mutex.hpp"

#include <future>

namespace kesta {

bool AsyncMutex::try_acquire() {
  std::lock_guard guard(state_mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

bool AsyncMutex::wait_or_acquire(Resumer& waiter) {
  std::lock_guard guard(state_mutex_);
  if (locked_) {
    waiters_.push(std::move(waiter));
    return true;
  }
  locked_ = true;
  return false;
}

void AsyncMutex::unlock() {
  std::unique_lock guard(state_mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes straight to the first waiter: the mutex never looks
  // free while someone waits, which keeps the arrival order.
  Resumer next = waiters_.pop_first();
  guard.unlock();
  // A waiter handed the mutex here may unlock at once (a step that gives
  // up): its successor goes through its executor's queue, so that a row of
  // waiters on one thread never nests on its stack.
  thread_local bool handing_over = false;
  if (handing_over) {
    std::move(next)(false);
    return;
  }
  handing_over = true;
  std::move(next)(true);
  handing_over = false;
}

AsyncMutex::Lock AsyncMutex::lock_blocking() {
  std::promise<void> turn;
  std::future<void> granted = turn.get_future();
  // Without an executor of its own, the waiter runs on the unlocking thread.
  Resumer waiter([&turn](bool) { turn.set_value(); });
  if (wait_or_acquire(waiter)) granted.wait();
  return Lock(this);
}

}  // namespace kesta
