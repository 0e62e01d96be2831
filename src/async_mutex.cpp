#include "async_mutex.hpp"

#include <future>

namespace kesta {

bool AsyncMutex::try_acquire() {
  std::lock_guard guard(state_mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::enqueue(std::move_only_function<void()> wake) {
  {
    std::lock_guard guard(state_mutex_);
    if (locked_) {
      waiters_.push_back(std::move(wake));
      return;
    }
    locked_ = true;
  }
  wake();
}

void AsyncMutex::unlock() {
  std::move_only_function<void()> next;
  {
    std::lock_guard guard(state_mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the first waiter: the mutex never looks
    // free while someone waits, which keeps the arrival order.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

AsyncMutex::Lock AsyncMutex::lock_blocking() {
  std::promise<void> turn;
  std::future<void> granted = turn.get_future();
  enqueue([&turn] { turn.set_value(); });
  granted.wait();
  return Lock(this);
}

}  // namespace kesta
