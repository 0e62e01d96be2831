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
    if (std::optional<Lock> held = try_lock()) co_return std::move(*held);
    std::optional<Lock> handed;
    co_await lock_then([&handed](Lock lock, Resumer caller) {
      handed.emplace(std::move(lock));
      std::move(caller)(false);
    });
    co_return std::move(*handed);
  }

  // Suspends the awaiting coroutine until it is its turn, then hands the
  // mutex's ownership and the coroutine's Resumer to `step`, which must not
  // wait. The coroutine goes on only when that Resumer is called: by `step`,
  // or by whatever `step` passes it on to, so that a caller whose turn
  // starts work it then waits for is woken once, when that work is done.
  // `step` runs where the mutex is handed over: on the unlocking thread, so
  // that a queued step follows the previous holder at once, without waiting
  // for its own thread to wake; through the coroutine's executor when the
  // mutex was free, or inside another handover. Call the Resumer with false
  // from `step`.
  template <class Step>
  asio::awaitable<void> lock_then(Step step) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, step = std::move(step)](auto handler) mutable {
          Resumer waiter = step_waiter(std::move(step), std::move(handler));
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

  // The waiter of lock_then: runs `step` with the mutex and the coroutine's
  // Resumer, at once when handed the mutex, else (a handover nested in
  // another, or a mutex that was free) through the coroutine's executor.
  template <class Step, class Handler>
  Resumer step_waiter(Step step, Handler handler) {
    auto executor = asio::get_associated_executor(handler);
    auto run = [this, step = std::move(step), caller = make_resumer(std::move(handler))]() mutable {
      step(Lock(this), std::move(caller));
    };
    return Resumer([executor, run = std::move(run)](bool at_once) mutable {
      if (at_once) {
        run();
      } else {
        asio::post(executor, std::move(run));
      }
    });
  }

  std::mutex state_mutex_;
  bool locked_ = false;
  Waiters waiters_;
};

}  // namespace kesta
