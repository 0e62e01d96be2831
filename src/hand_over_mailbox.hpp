#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace kesta {

// What other threads hand to the one thread that owns the state it acts on,
// kept in arrival order until that owner takes it, all at once, on its own
// thread.
//
// A sender that puts an item may have to wake the owner: put() says when it
// must post the owner a call to take_when_asked(). Only the first sender
// since that call is asked to. An item that may wait asks nobody while the
// owner has promised to take its mail unasked (take_ending_promise) before
// anything such an item would see can change: handing the owner a command
// that would only join its line then costs no wake-up of its thread.
template <class Item>
class HandOverMailbox {
 public:
  // Any thread. True when the caller must now post the owner a call to
  // take_when_asked().
  bool put(Item item, bool may_wait) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    if (asked_ || (may_wait && promised_)) return false;
    asked_ = true;
    return true;
  }

  // The owner's thread, in the call a sender posted: everything put so far.
  std::vector<Item> take_when_asked() {
    std::lock_guard lock(mutex_);
    asked_ = false;
    return std::exchange(items_, {});
  }

  // The owner's thread: items that may wait need not wake it until it next
  // calls take_ending_promise().
  void promise_to_take() {
    std::lock_guard lock(mutex_);
    promised_ = true;
  }

  // The owner's thread: everything put so far; from now on every item wakes
  // the owner again.
  std::vector<Item> take_ending_promise() {
    std::lock_guard lock(mutex_);
    promised_ = false;
    return std::exchange(items_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Item> items_;
  bool asked_ = false;
  bool promised_ = false;
};

}  // namespace kesta
