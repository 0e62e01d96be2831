#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace kesta {

// The most bytes of a message the window shows: a few wrapped lines at its
// least width. The window grows to show the whole message, and a connector's
// error can be as long as its answer line (16 MiB), which would grow it past
// any screen.
inline constexpr std::size_t kMessageLimit = 500;

// The last error to show in the window; empty when there is nothing to report.
// A pinned message outranks it: it stays shown, whatever commands store or
// clear, until it is unpinned (the remote control's server not listening).
// A text longer than kMessageLimit is kept as its first whole characters
// followed by "...", kMessageLimit bytes in all.
// The window reads it every frame while commands and the server write it, so
// it has a lock of its own, held only for a read or a store.
class MessageSlot {
 public:
  void store(std::string text);
  void clear();
  void pin(std::string text);
  void unpin();
  // The pinned message if there is one, else the last error.
  std::optional<std::string> read();

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
  std::optional<std::string> pinned_;
};

}  // namespace kesta
