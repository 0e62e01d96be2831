#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "asio.hpp"

namespace kesta {

// A mutual-exclusion lock for coroutines: a task that finds it held is
// suspended, never blocking its thread, and waiters get it in arrival order.
class AsyncMutex {
 private:
  template <class Token>
  auto async_wait_turn(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          enqueue([handler = std::move(handler)]() mutable {
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, std::move(handler));
          });
        },
        token);
  }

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
    if (!try_acquire()) co_await async_wait_turn(asio::use_awaitable);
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
  void unlock();
  // Queues `wake`, or runs it at once when the mutex is free; either way the
  // caller owns the mutex when `wake` runs. A waiter owns a coroutine's
  // completion handler, which cannot be copied: hence Asio's move-only,
  // call-once handler type.
  void enqueue(asio::any_completion_handler<void()> wake);

  std::mutex state_mutex_;
  bool locked_ = false;
  std::deque<asio::any_completion_handler<void()>> waiters_;
};

}  // namespace kesta
