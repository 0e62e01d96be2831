#pragma once

#include <utility>

#include "asio.hpp"

namespace kesta {

// Wraps a suspended coroutine's completion handler as a move-only, call-once
// function that resumes the coroutine on its own executor: at once when
// called with true on a thread of that executor, else through its queue.
// Move one only by construction: Boost 1.81's move assignment of a handler
// nests the handler in itself without end.
using Resumer = asio::any_completion_handler<void(bool at_once)>;

template <class Handler>
Resumer make_resumer(Handler handler) {
  return Resumer([handler = std::move(handler)](bool at_once) mutable {
    auto executor = asio::get_associated_executor(handler);
    if (at_once) {
      asio::dispatch(executor, std::move(handler));
    } else {
      asio::post(executor, std::move(handler));
    }
  });
}

}  // namespace kesta
