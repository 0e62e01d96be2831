#include "address_watch.hpp"

#include "platform/thread_name.hpp"

namespace kesta {
namespace {

constexpr int kRoundsBetweenNameLookUps = 10;

// The addresses now, with the name looked up again or, when nothing calls
// for it, as `last` found it.
LocalAddresses next_round(const LocalAddresses& last, int round) {
  LocalAddresses now = read_local_addresses(false);
  if (now.addresses != last.addresses || round % kRoundsBetweenNameLookUps == 0) {
    return read_local_addresses(true);
  }
  now.name = last.name;
  now.name_address = last.name_address;
  return now;
}

}  // namespace

LocalAddressSlot::LocalAddressSlot(LocalAddresses first)
    : value_(std::make_shared<const LocalAddresses>(std::move(first))) {}

void LocalAddressSlot::store(LocalAddresses now) {
  auto value = std::make_shared<const LocalAddresses>(std::move(now));
  std::lock_guard lock(mutex_);
  value_ = std::move(value);
}

std::shared_ptr<const LocalAddresses> LocalAddressSlot::read() const {
  std::lock_guard lock(mutex_);
  return value_;
}

AddressWatch::AddressWatch(std::shared_ptr<LocalAddressSlot> slot, std::chrono::milliseconds interval)
    : thread_([this, slot = std::move(slot), interval] { run(slot, interval); }) {}

AddressWatch::~AddressWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_requested_.notify_all();
  thread_.join();
}

void AddressWatch::run(std::shared_ptr<LocalAddressSlot> slot, std::chrono::milliseconds interval) {
  platform::name_this_thread("kesta-addresses");
  for (int round = 0;; ++round) {
    std::shared_ptr<const LocalAddresses> last = slot->read();
    LocalAddresses now = next_round(*last, round);
    if (now != *last) slot->store(std::move(now));
    std::unique_lock lock(mutex_);
    if (stop_requested_.wait_for(lock, interval, [this] { return stopping_; })) return;
  }
}

}  // namespace kesta
