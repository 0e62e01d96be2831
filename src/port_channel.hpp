#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "asio.hpp"
#include "error.hpp"

namespace kesta {

// A latest-value channel carrying the server port from the window to the
// server thread. It keeps one value and a version that advances on every
// successful send, also when the value is unchanged; receivers see only the
// newest value, never a queue of them.

class PortReceiver;

namespace detail {
struct PortChannelState {
  std::shared_mutex value_mutex;
  std::uint16_t value;
  std::atomic<std::uint64_t> version{0};
  std::atomic<std::size_t> senders{0};
  std::atomic<std::size_t> receivers{0};

  // Receivers suspended in changed(): each call resumes one, once, on its
  // own executor. Moved by construction only: Boost 1.81's move assignment
  // of a handler nests the handler in itself without end.
  using Waiter = asio::any_completion_handler<void()>;
  std::mutex waiters_mutex;
  std::deque<Waiter> waiters;

  void wake_all();
};
}  // namespace detail

class PortSender {
 public:
  // A new channel holding `initial`, with no receiver yet.
  explicit PortSender(std::uint16_t initial);
  PortSender(const PortSender& other);
  PortSender(PortSender&& other) noexcept;
  PortSender& operator=(const PortSender& other);
  ~PortSender();

  // Replaces the value and wakes the receivers; fails, changing nothing,
  // when no receiver exists.
  Result<void> send(std::uint16_t port);

  PortReceiver subscribe() const;

  std::uint16_t value() const;

 private:
  void release();
  std::shared_ptr<detail::PortChannelState> state_;
};

class PortReceiver {
 public:
  PortReceiver(PortReceiver&& other) noexcept;
  PortReceiver(const PortReceiver&) = delete;
  PortReceiver& operator=(const PortReceiver&) = delete;
  PortReceiver& operator=(PortReceiver&&) = delete;
  ~PortReceiver();

  // The latest value sent.
  std::uint16_t value() const;

  // Completes once the version differs from the one this receiver saw last,
  // and marks it seen. Fails at once when no sender is left.
  asio::awaitable<Result<void>> changed();

 private:
  friend class PortSender;
  explicit PortReceiver(std::shared_ptr<detail::PortChannelState> state);
  // Queues `waiter` (moved from) and returns true while nothing is new;
  // else leaves it alone and returns false.
  bool wait_for_version(detail::PortChannelState::Waiter& waiter);

  std::shared_ptr<detail::PortChannelState> state_;
  std::uint64_t seen_version_;
};

}  // namespace kesta
