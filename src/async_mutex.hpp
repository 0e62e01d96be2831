#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "asio.hpp"
#include "waiters.hpp"

namespace kesta {

// A mutual-exclusion lock for coroutines: a task that finds it held is
// suspended, never blocking its thread, and waiters get it in arrival order.
class AsyncMutex {
 public:
  // Ownership of the mutex; unlocks when destroyed.
  class [[nodiscard]] Lock {
   public:
    Lock(Lock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (mutex_ != nullptr) mutex_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Lock(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Lock> lock() {
    // A mutex freed meanwhile is taken for the waiter, which then goes on.
    if (!try_acquire()) co_await suspend_as_waiter([this](Resumer& waiter) { return wait_or_acquire(waiter); });
    co_return Lock(this);
  }

  // Ownership at once, or none while someone holds the mutex.
  std::optional<Lock> try_lock() {
    if (!try_acquire()) return std::nullopt;
    return Lock(this);
  }

  // For threads outside any runtime (start-up, the window's first frame).
  Lock lock_blocking();

 private:
  bool try_acquire();
  // Hands the mutex to the first waiter, if any: it is resumed at once when
  // its executor runs on this thread (unless this unlock runs inside such a
  // resumption), else through that executor's queue.
  void unlock();
  // Queues `waiter` (moved from) and returns true while the mutex is held;
  // else takes the mutex, leaves `waiter` alone and returns false. The
  // caller owns the mutex when the waiter runs.
  bool wait_or_acquire(Resumer& waiter);

  std::mutex state_mutex_;
  bool locked_ = false;
  Waiters waiters_;
};

}  // namespace kesta
