#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace kesta {

// The last error to show in the window; empty when there is nothing to report.
// A pinned message outranks it: it stays shown, whatever commands store or
// clear, until it is unpinned (the remote control's server not listening).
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
