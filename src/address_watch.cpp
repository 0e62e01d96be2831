/*
 * Runs an endless loop on one private thread that reads the machine's addresses, adds the name
 * where it fits, and publishes the result as an immutable snapshot. The name is resolved by a
 * second coroutine on the same context, so the two share their look-up state without a lock and a
 * slow resolver delays no round. Only the slot is shared with other threads.
 */
#include "address_watch.hpp"

#include <optional>
#include <string>
#include <vector>

#include "platform/thread_name.hpp"

namespace kesta {
namespace {

constexpr int kRoundsBetweenNameLookUps = 10;

// What the name's last look-up found; only the watch's thread touches it.
struct NameLookUp {
  std::optional<std::string> name = local_name();
  std::vector<std::string> resolved;
  bool under_way = false;
};

// Adds the name only if an address it resolved to is also listed; otherwise `view` comes back as
// given, so a caller must clear an older name first.
LocalAddresses named(LocalAddresses view, const NameLookUp& look_up) {
  if (std::optional<std::string> address = first_listed(look_up.resolved, view.addresses); address && look_up.name) {
    view.name = look_up.name;
    view.name_address = std::move(*address);
  }
  return view;
}

void store_if_changed(LocalAddressSlot& slot, LocalAddresses now) {
  if (now != *slot.read()) slot.store(std::move(now));
}

asio::awaitable<void> look_up_name(std::shared_ptr<NameLookUp> look_up, std::shared_ptr<LocalAddressSlot> slot) {
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code error;
  auto results = co_await resolver.async_resolve(asio::ip::tcp::v4(), *look_up->name, "",
                                                 asio::redirect_error(asio::use_awaitable, error));
  look_up->resolved.clear();
  if (!error) {
    for (const auto& result : results) look_up->resolved.push_back(result.endpoint().address().to_string());
  }
  look_up->under_way = false;
  // Rounds may have stored newer addresses during the wait, so this starts from the slot's present
  // value.
  LocalAddresses now = *slot->read();
  now.name.reset();
  now.name_address.clear();
  store_if_changed(*slot, named(std::move(now), *look_up));
}

asio::awaitable<void> watch(std::shared_ptr<LocalAddressSlot> slot, std::chrono::milliseconds interval) {
  const auto executor = co_await asio::this_coro::executor;
  auto look_up = std::make_shared<NameLookUp>();
  asio::steady_timer timer(executor);
  for (int round = 0;; ++round) {
    LocalAddresses now = read_local_addresses();
    const bool changed = now.addresses != slot->read()->addresses;
    // At the default 3 s interval, unchanged addresses give a look-up at rounds 0, 10 and 20, 30 s
    // apart; a due round that finds one under way starts none.
    if (look_up->name && !look_up->under_way && (changed || round % kRoundsBetweenNameLookUps == 0)) {
      look_up->under_way = true;
      asio::co_spawn(executor, look_up_name(look_up, slot), asio::detached);
    }
    store_if_changed(*slot, named(std::move(now), *look_up));
    timer.expires_after(interval);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

LocalAddressSlot::LocalAddressSlot(LocalAddresses first)
    : value_(std::make_shared<const LocalAddresses>(std::move(first))) {}

void LocalAddressSlot::store(LocalAddresses now) {
  // Built before locking, to keep the allocation out of readers' way.
  auto value = std::make_shared<const LocalAddresses>(std::move(now));
  std::lock_guard lock(mutex_);
  value_ = std::move(value);
}

std::shared_ptr<const LocalAddresses> LocalAddressSlot::read() const {
  std::lock_guard lock(mutex_);
  return value_;
}

AddressWatch::AddressWatch(std::shared_ptr<LocalAddressSlot> slot, std::chrono::milliseconds interval) {
  // Spawned before the thread starts, since run() returns at once when the context has no work.
  asio::co_spawn(context_, watch(std::move(slot), interval), asio::detached);
  thread_ = std::thread([this] {
    platform::name_this_thread("kesta-addresses");
    context_.run();
  });
}

AddressWatch::~AddressWatch() {
  context_.stop();
  thread_.join();
}

}  // namespace kesta
