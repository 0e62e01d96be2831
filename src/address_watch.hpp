#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "asio.hpp"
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

// Keeps `slot` current from a thread of its own ("kesta-addresses"), the
// first round at once. The machine's name (local_name) is looked up when the
// addresses change, and otherwise every tenth round, since a name service
// may answer only a while after a network came up; a look-up that waits for
// an unreachable name server holds up neither the rounds nor anyone else.
// Stops its thread when destroyed, after any look-up under way has ended;
// the program never destroys it.
class AddressWatch {
 public:
  explicit AddressWatch(std::shared_ptr<LocalAddressSlot> slot,
                        std::chrono::milliseconds interval = kAddressRereadInterval);
  AddressWatch(const AddressWatch&) = delete;
  AddressWatch& operator=(const AddressWatch&) = delete;
  ~AddressWatch();

 private:
  asio::io_context context_;
  std::thread thread_;
};

}  // namespace kesta
