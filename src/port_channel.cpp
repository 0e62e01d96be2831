/*
 * Passes the newest port from senders to coroutines that await a change. A send stores the value,
 * advances the version and wakes the suspended receivers, which then compare versions again
 * themselves; the last sender's departure wakes them the same way. Whatever ends a wait must be
 * written to the shared state before wake_all runs, or a receiver could sleep through it.
 */
#include "port_channel.hpp"

#include <utility>

namespace kesta {

void detail::PortChannelState::wake_all() {
  std::deque<Waiter> woken;
  {
    std::lock_guard guard(waiters_mutex);
    woken = std::exchange(waiters, {});
  }
  for (Waiter& waiter : woken) std::move(waiter)();
}

PortSender::PortSender(std::uint16_t initial) : state_(std::make_shared<detail::PortChannelState>()) {
  state_->value = initial;
  state_->senders = 1;
}

PortSender::PortSender(const PortSender& other) : state_(other.state_) { ++state_->senders; }

// A moved-from sender no longer counts: the channel closes when the last
// sender that holds it goes.
PortSender::PortSender(PortSender&& other) noexcept : state_(std::move(other.state_)) {}

PortSender& PortSender::operator=(const PortSender& other) {
  if (state_ != other.state_) {
    release();
    state_ = other.state_;
    ++state_->senders;
  }
  return *this;
}

PortSender::~PortSender() { release(); }

void PortSender::release() {
  // The last sender gone closes the channel: waiting receivers fail.
  if (state_ && --state_->senders == 0) state_->wake_all();
}

Result<void> PortSender::send(std::uint16_t port) {
  {
    std::unique_lock guard(state_->value_mutex);
    if (state_->receivers.load() == 0) return fail("no receiver for the port");
    state_->value = port;
    ++state_->version;
  }
  state_->wake_all();
  return {};
}

PortReceiver PortSender::subscribe() const { return PortReceiver(state_); }

std::uint16_t PortSender::value() const {
  std::shared_lock guard(state_->value_mutex);
  return state_->value;
}

// The current version counts as seen, so changed() waits for a later send; the value already there
// is read with value().
PortReceiver::PortReceiver(std::shared_ptr<detail::PortChannelState> state)
    : state_(std::move(state)), seen_version_(state_->version.load()) {
  ++state_->receivers;
}

// Copies the pointer and counts itself, because the moved-from receiver's destructor still
// dereferences the state and takes one off.
PortReceiver::PortReceiver(PortReceiver&& other) noexcept
    : state_(other.state_), seen_version_(other.seen_version_) {
  ++state_->receivers;
}

PortReceiver::~PortReceiver() { --state_->receivers; }

std::uint16_t PortReceiver::value() const {
  std::shared_lock guard(state_->value_mutex);
  return state_->value;
}

asio::awaitable<Result<void>> PortReceiver::changed() {
  while (true) {
    // The version is checked before the senders, so a value sent just before the channel closed is
    // still reported. Several sends count as one change: seen 3, now 6, completes once.
    std::uint64_t version = state_->version.load();
    if (version != seen_version_) {
      seen_version_ = version;
      co_return Result<void>{};
    }
    if (state_->senders.load() == 0) co_return fail("the port channel is closed");
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          // Resumes the coroutine through its executor's queue, never from
          // inside the call.
          detail::PortChannelState::Waiter waiter([handler = std::move(handler)]() mutable {
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, std::move(handler));
          });
          if (!wait_for_version(waiter)) std::move(waiter)();
        },
        asio::use_awaitable);
  }
}

bool PortReceiver::wait_for_version(detail::PortChannelState::Waiter& waiter) {
  std::lock_guard guard(state_->waiters_mutex);
  // Checked again under the lock that wake_all takes: a version advanced after this check finds
  // the waiter queued, and one advanced before it is noticed here.
  if (state_->version.load() != seen_version_ || state_->senders.load() == 0) return false;
  state_->waiters.push_back(std::move(waiter));
  return true;
}

}  // namespace kesta
