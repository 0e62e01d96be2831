#include "message_slot.hpp"

#include <algorithm>
#include <string_view>

#include "utf8.hpp"

namespace kesta {
namespace {

// The cut falls between characters: a byte that begins no character counts
// as one of its own, so text that is not UTF-8 is cut too, never dropped.
std::string within_limit(std::string text) {
  if (text.size() <= kMessageLimit) return text;
  constexpr std::string_view kCutMark = "...";
  const std::string_view whole = text;
  std::size_t kept = 0;
  while (true) {
    std::size_t next = kept + std::max<std::size_t>(1, utf8_sequence_length(whole.substr(kept)));
    if (next > kMessageLimit - kCutMark.size()) break;
    kept = next;
  }
  text.resize(kept);
  text += kCutMark;
  return text;
}

}  // namespace

void MessageSlot::store(std::string text) {
  std::string shown = within_limit(std::move(text));
  std::lock_guard lock(mutex_);
  text_ = std::move(shown);
}

void MessageSlot::clear() {
  std::lock_guard lock(mutex_);
  text_.reset();
}

void MessageSlot::pin(std::string text) {
  std::string shown = within_limit(std::move(text));
  std::lock_guard lock(mutex_);
  pinned_ = std::move(shown);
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
