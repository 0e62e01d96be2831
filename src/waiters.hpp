#pragma once

#include <deque>
#include <utility>

#include "resumer.hpp"

namespace kesta {

// Suspended coroutines in arrival order. Not locked itself: its owner guards
// it with the lock that guards what the waiters wait for.
class Waiters {
 public:
  bool empty() const { return queue_.empty(); }
  void push(Resumer waiter) { queue_.push_back(std::move(waiter)); }

  // The one that has waited longest, taken out of the queue.
  Resumer pop_first() {
    Resumer first(std::move(queue_.front()));
    queue_.pop_front();
    return first;
  }

  // Every waiter, leaving the queue empty.
  std::deque<Resumer> take_all() { return std::exchange(queue_, {}); }

 private:
  std::deque<Resumer> queue_;
};

// Suspends the awaiting coroutine and offers its Resumer to `enqueue`, on the
// suspending thread. `enqueue` either keeps it (moved from) in its owner's
// queue and returns true, or leaves it and returns false when there is
// nothing to wait for: then the coroutine goes on through its executor's
// queue, never from inside its own suspension.
template <class Enqueue>
auto suspend_as_waiter(Enqueue enqueue) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [enqueue = std::move(enqueue)](auto handler) mutable {
        Resumer waiter = make_resumer(std::move(handler));
        if (!enqueue(waiter)) std::move(waiter)(false);
      },
      asio::use_awaitable);
}

}  // namespace kesta
