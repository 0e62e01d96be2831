#pragma once

#include <optional>
#include <utility>

#include <boost/asio.hpp>

namespace kesta {
namespace asio = boost::asio;

// The window's asynchronous runtime, on which its actions run: a pool of
// worker threads, one per core. All I/O runs elsewhere, on the I/O thread
// (io_thread.hpp).
using Runtime = asio::thread_pool;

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
