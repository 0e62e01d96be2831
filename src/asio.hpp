#pragma once

// Boost 1.74's Asio needs <utility> seen first under C++20 and later.
#include <utility>

#include <boost/asio.hpp>

namespace kesta {
namespace asio = boost::asio;

// The program's asynchronous runtime: a pool of worker threads, one per core.
using Runtime = asio::thread_pool;

}  // namespace kesta

#include <optional>

namespace kesta {

// Wraps a suspended coroutine's completion handler as a move-only, call-once
// function that resumes the coroutine on its own executor: at once when
// called with true on a thread of that executor, else through its queue.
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

// Runs `task` on `runtime` and blocks the calling thread until it completes.
// Never call it from one of the runtime's own threads.
template <class T>
T block_on(Runtime& runtime, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(
      runtime, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); }, asio::use_future)
      .get();
  return std::move(*result);
}

}  // namespace kesta
