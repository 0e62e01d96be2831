/*
 * Turns the machine's network adapters into one address for the row and a list of lines for the
 * window. read_local_addresses gathers the facts: each listed address gets a kind from its
 * adapter, the route probe supplies a candidate, and row_address settles between the two.
 * address_lines later works from that view alone, without asking the system again.
 * read_local_addresses leaves the view's name fields empty; local_name and first_listed compute
 * values of the kind they hold. Nothing is remembered between calls.
 */
#include "local_address.hpp"

#include <algorithm>
#include <iterator>

#include "ascii.hpp"
#include "asio.hpp"
#include "platform/host_name.hpp"

namespace kesta {
namespace {

// Connecting a UDP socket to this address sends nothing; it only makes the
// system choose the local address of the route to the internet.
constexpr std::string_view kRouteProbeAddress = "8.8.8.8";
constexpr unsigned short kRouteProbePort = 80;

// Words that VPN clients put into their adapters' names or descriptions,
// matched in any case: OpenVPN's TAP-Windows adapter, WireGuard's and
// Wintun's, and those of the common corporate and mesh VPNs.
constexpr std::string_view kVpnWords[] = {
    "vpn",        "tap-windows", "tap-win32",     "wireguard", "wintun", "anyconnect", "pangp",     "globalprotect",
    "forticlient", "fortinet",   "pulse secure", "juniper",   "zerotier", "tailscale", "nordlynx", "hamachi",
};
// Likewise for the switches of virtual machine hosts: Hyper-V's (also WSL's
// and Docker Desktop's), VirtualBox's host-only network, VMware's.
constexpr std::string_view kVirtualSwitchWords[] = {
    "hyper-v virtual ethernet", "virtualbox host-only", "vmware virtual ethernet", "vmware network adapter",
};
// Adapter names that only virtual machine hosts give: Hyper-V's
// "vEthernet (...)", VirtualBox's and VMware's host networks on Linux.
constexpr std::string_view kVirtualSwitchNamePrefixes[] = {"vethernet", "vboxnet", "vmnet"};

// AddressLine keeps its warning as a string_view, so these texts must live as long as the program
// does.
constexpr std::string_view kVpnWarning = "VPN: phones on your Wi-Fi cannot use this";
constexpr std::string_view kVirtualSwitchWarning = "Virtual switch: for VMs and containers, not phones";
constexpr std::string_view kLoopbackWarning = "This computer only";

// Only the adapter's texts are lowered, so the words in the tables must be written in lower case.
// A word matches anywhere: "Office VPN 2" contains "vpn".
bool mentions_any(const platform::AdapterFacts& facts, std::span<const std::string_view> words) {
  const std::string name = lower_ascii(facts.name);
  const std::string description = lower_ascii(facts.description);
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) {
    return name.find(word) != std::string::npos || description.find(word) != std::string::npos;
  });
}

// Matches at the start only: "vmnet8" counts, "my vmnet" does not.
bool has_virtual_switch_name(const platform::AdapterFacts& facts) {
  const std::string name = lower_ascii(facts.name);
  return std::any_of(std::begin(kVirtualSwitchNamePrefixes), std::end(kVirtualSwitchNamePrefixes),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// The result points into the caller's addresses and is valid only as long as they are. With
// duplicates the first entry wins.
const LocalAddress* find_address(std::span<const LocalAddress> addresses, std::string_view address) {
  auto found = std::find_if(addresses.begin(), addresses.end(),
                            [&](const LocalAddress& entry) { return entry.address == address; });
  return found == addresses.end() ? nullptr : &*found;
}

std::string_view warning_of(AdapterKind kind) {
  switch (kind) {
    case AdapterKind::Lan:
      return {};
    case AdapterKind::Tunnel:
      return kVpnWarning;
    case AdapterKind::VirtualSwitch:
      return kVirtualSwitchWarning;
    case AdapterKind::Loopback:
      return kLoopbackWarning;
  }
  // Reached only by a value that is no enumerator. Without a default case, a compiler can warn
  // when a new kind has no warning chosen.
  return {};
}

std::string url_of(std::string_view host, std::uint16_t port) {
  return "http://" + std::string(host) + ":" + std::to_string(port) + "/next";
}

AddressLine line_of(std::string_view host, std::uint16_t port, std::string_view label, AdapterKind kind) {
  std::string url = url_of(host, port);
  // Has to come before url is moved from below.
  std::string text = label.empty() ? url : url + " \u2014 " + std::string(label);
  return AddressLine{.url = std::move(url), .text = std::move(text), .warning = warning_of(kind)};
}

// The row's own address first, then by kind in the order AdapterKind lists them.
int rank(const LocalAddress& entry, std::string_view row) {
  // Zero is kept for the row, so Lan ranks 1, Tunnel 2, VirtualSwitch 3 and Loopback 4. Reordering
  // AdapterKind reorders the window's list.
  return entry.address == row ? 0 : 1 + static_cast<int>(entry.kind);
}

}  // namespace

// The first test that holds decides, so the order matters. A bridge whose name mentions a VPN is a
// Tunnel, and a bridge named "vmnet1" with a physical port is Lan, because the names of virtual
// switches are looked at only for adapters that are not bridges.
AdapterKind adapter_kind(const platform::AdapterFacts& facts) {
  if (facts.loopback) return AdapterKind::Loopback;
  if (facts.point_to_point || facts.tunnel_device || mentions_any(facts, kVpnWords)) return AdapterKind::Tunnel;
  if (facts.bridge) return facts.bridge_has_physical_port ? AdapterKind::Lan : AdapterKind::VirtualSwitch;
  if (has_virtual_switch_name(facts) || mentions_any(facts, kVirtualSwitchWords)) return AdapterKind::VirtualSwitch;
  return AdapterKind::Lan;
}

std::vector<LocalAddress> local_addresses() {
  Result<std::vector<platform::AdapterAddress>> listed = platform::adapter_addresses();
  std::vector<LocalAddress> addresses;
  // A failed listing looks the same as an empty one, and row_address then falls back on the probe.
  if (!listed) return addresses;
  for (platform::AdapterAddress& entry : *listed) {
    // Judged before the next line moves the adapter's name away.
    const AdapterKind kind = adapter_kind(entry.adapter);
    addresses.push_back({std::move(entry.address), std::move(entry.adapter.name), kind});
  }
  return addresses;
}

std::optional<std::string> probe_route_address() {
  asio::io_context context;
  asio::ip::udp::socket socket(context);
  boost::system::error_code error;
  socket.open(asio::ip::udp::v4(), error);
  // Port 0 lets the system pick a free port. Each step runs only if the one before succeeded, so
  // the first failure stays in error.
  if (!error) socket.bind({asio::ip::udp::v4(), 0}, error);
  if (!error) {
    asio::ip::address_v4 probe = asio::ip::make_address_v4(std::string(kRouteProbeAddress), error);
    if (!error) socket.connect({probe, kRouteProbePort}, error);
  }
  asio::ip::udp::endpoint local;
  // Asked after connecting, since until then the socket is bound to 0.0.0.0.
  if (!error) local = socket.local_endpoint(error);
  // Closing reports into a variable of its own; a successful close would otherwise clear the
  // earlier failure tested below.
  boost::system::error_code ignored;
  socket.close(ignored);
  if (error) return std::nullopt;
  return local.address().to_string();
}

std::optional<std::string> row_address(const std::optional<std::string>& probed,
                                       std::span<const LocalAddress> addresses) {
  if (addresses.empty()) return probed;
  // A probed address missing from the list gives null and counts like a failed probe.
  const LocalAddress* at_probe = probed ? find_address(addresses, *probed) : nullptr;
  if (at_probe != nullptr && at_probe->kind == AdapterKind::Lan) return probed;
  auto lan = std::find_if(addresses.begin(), addresses.end(),
                          [](const LocalAddress& entry) { return entry.kind == AdapterKind::Lan; });
  if (lan != addresses.end()) return lan->address;
  if (at_probe != nullptr && at_probe->kind == AdapterKind::VirtualSwitch) return probed;
  return std::nullopt;
}

std::optional<std::string> local_name() {
  for (const std::string& given : platform::own_host_names()) {
    // Without a dot, find gives npos and the whole name is kept; "studio.example.org" becomes
    // "studio". A name that starts with a dot leaves nothing, and the next one is tried.
    std::string bare = given.substr(0, given.find('.'));
    if (!bare.empty()) return bare + ".local";
  }
  return std::nullopt;
}

std::optional<std::string> first_listed(std::span<const std::string> resolved,
                                        std::span<const LocalAddress> addresses) {
  // Walking the resolved addresses on the outside keeps their order of preference, not that of the
  // adapters.
  for (const std::string& address : resolved) {
    if (find_address(addresses, address) != nullptr) return address;
  }
  return std::nullopt;
}

LocalAddresses read_local_addresses() {
  LocalAddresses view;
  view.addresses = local_addresses();
  view.row = row_address(probe_route_address(), view.addresses).value_or(std::string(kNoAddressText));
  return view;
}

std::vector<AddressLine> address_lines(const LocalAddresses& view, std::uint16_t port) {
  // Pointers into view, so sorting copies no entries and leaves the view as it was.
  std::vector<const LocalAddress*> ordered;
  for (const LocalAddress& entry : view.addresses) ordered.push_back(&entry);
  // The sort is stable, so addresses of equal rank stay in the system's order.
  std::stable_sort(ordered.begin(), ordered.end(), [&](const LocalAddress* a, const LocalAddress* b) {
    return rank(*a, view.row) < rank(*b, view.row);
  });
  std::vector<AddressLine> lines;
  // A row shown from a probe alone, with no adapter listed to name.
  if (view.row != kNoAddressText && find_address(view.addresses, view.row) == nullptr) {
    lines.push_back(line_of(view.row, port, "", AdapterKind::Lan));
  }
  // The same address can be listed on two adapters; the name still gets one line, after the first
  // of them.
  bool named = false;
  for (const LocalAddress* entry : ordered) {
    lines.push_back(line_of(entry->address, port, entry->adapter, entry->kind));
    if (view.name && !named && entry->address == view.name_address) {
      lines.push_back(line_of(*view.name, port, entry->adapter + ", by this computer's name", entry->kind));
      named = true;
    }
  }
  return lines;
}

}  // namespace kesta
