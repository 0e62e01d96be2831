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
    co_return co_await lock_then<Lock>([](Lock lock) { return lock; });
  }

  // Takes the mutex and hands its ownership to `start`, a step that must not
  // wait, then resumes the awaiting coroutine, through its executor, with
  // what `start` returned. `start` runs where the mutex is handed over: on
  // the awaiting thread when the mutex is free, else on the thread whose
  // unlock passes it on, so that a queued step follows the previous holder
  // at once, without waiting for its own thread to wake.
  template <class T, class Start>
  asio::awaitable<T> lock_then(Start start) {
    if (try_acquire()) co_return start(Lock(this));
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [this, start = std::move(start)](auto handler) mutable {
          Resumer waiter = step_waiter<T>(std::move(start), std::move(handler));
          // A mutex freed meanwhile is taken for the waiter, which then runs
          // through its executor's queue, never inside its own suspension.
          if (!wait_or_acquire(waiter)) std::move(waiter)(false);
        },
        asio::use_awaitable);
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
  // Hands the mutex to the first waiter, if any, on this thread; inside such
  // a handover (a waiter that unlocks at once), through the next waiter's
  // executor instead, so that a row of waiters never nests on one stack.
  void unlock();
  // Queues `waiter` (moved from) and returns true while the mutex is held;
  // else takes the mutex, leaves `waiter` alone and returns false. The
  // caller owns the mutex when the waiter runs.
  bool wait_or_acquire(Resumer& waiter);

  // The waiter of lock_then: `start` runs, then the coroutine is resumed with
  // its result through `handler`'s executor. Handed the mutex at once, it
  // runs on the unlocking thread; else (a handover nested in another) it is
  // itself queued on that executor first.
  template <class T, class Start, class Handler>
  Resumer step_waiter(Start start, Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto step = [this, executor, start = std::move(start), handler = std::move(handler)]() mutable {
      asio::post(executor, [handler = std::move(handler), result = start(Lock(this))]() mutable {
        std::move(handler)(std::move(result));
      });
    };
    return Resumer([executor, step = std::move(step)](bool at_once) mutable {
      if (at_once) {
        step();
      } else {
        asio::post(executor, std::move(step));
      }
    });
  }

  std::mutex state_mutex_;
  bool locked_ = false;
  Waiters waiters_;
};

}  // namespace kesta
