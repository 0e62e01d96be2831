#include "async_mutex.hpp"

#include <future>

namespace kesta {

bool AsyncMutex::try_acquire() {
  std::lock_guard guard(state_mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::enqueue(asio::any_completion_handler<void()> wake) {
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
  std::unique_lock guard(state_mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes straight to the first waiter: the mutex never looks
  // free while someone waits, which keeps the arrival order. Moved by
  // construction: Boost 1.81's move assignment of a handler nests the handler
  // in itself without end.
  asio::any_completion_handler<void()> next(std::move(waiters_.front()));
  waiters_.pop_front();
  guard.unlock();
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
