#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "local_address.hpp"

namespace kesta {

// This machine's addresses as the window last learnt them. The window reads
// them every frame while the watch replaces them, so the slot has a lock of
// its own, held only for a read or a store.
class LocalAddressSlot {
 public:
  explicit LocalAddressSlot(LocalAddresses first);
  void store(LocalAddresses now);
  std::shared_ptr<const LocalAddresses> read() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const LocalAddresses> value_;
};

// How often the addresses are read again: a new Wi-Fi, a VPN coming up or an
// address that changes shows in the window within this. A round costs well
// under a millisecond (bench/run_address_watch.sh measures it).
inline constexpr std::chrono::milliseconds kAddressRereadInterval{3000};

// Keeps `slot` current from a thread of its own ("kesta-addresses"), which
// may wait for the system's name services without holding up anyone. The
// first round starts at once. The machine's name is looked up again when
// the addresses changed, and otherwise every tenth round, as a name service
// may answer only a while after a network came up. Stops and joins its
// thread when destroyed; the program never destroys it.
class AddressWatch {
 public:
  explicit AddressWatch(std::shared_ptr<LocalAddressSlot> slot,
                        std::chrono::milliseconds interval = kAddressRereadInterval);
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;
  ~AddressWatch();

 private:
  void run(std::shared_ptr<LocalAddressSlot> slot, std::chrono::milliseconds interval);

  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kesta
