#include "message_slot.hpp"

namespace kesta {

void MessageSlot::store(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

void MessageSlot::clear() {
  std::lock_guard lock(mutex_);
  text_.reset();
}

void MessageSlot::pin(std::string text) {
  std::lock_guard lock(mutex_);
  pinned_ = std::move(text);
}

void MessageSlot::unpin() {
  std::lock_guard lock(mutex_);
  pinned_.reset();
}

std::optional<std::string> MessageSlot::read() {
  std::lock_guard lock(mutex_);
  return pinned_ ? pinned_ : text_;
}

}  // namespace kesta
