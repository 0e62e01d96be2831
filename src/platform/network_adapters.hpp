#pragma once

#include <string>
#include <vector>

#include "error.hpp"

namespace kesta::platform {

// What the system tells about the adapter an address sits on: enough to tell
// the network a phone in the room shares from one that leads elsewhere. Each
// system fills in what it knows and leaves the rest false or empty.
struct AdapterFacts {
  // As the system shows it to the user: "Wi-Fi", "Ethernet 2", "wlp2s0".
  std::string name{};
  // The driver's own words for the adapter ("Hyper-V Virtual Ethernet
  // Adapter", "TAP-Windows Adapter V9"); empty where the system has none.
  std::string description{};
  bool loopback = false;
  // The link leads to one far end only (IFF_POINTOPOINT, PPP).
  bool point_to_point = false;
  // A software device that carries packets to a program or an encapsulation
  // rather than onto a wire: TUN/TAP, WireGuard, IP-in-IP and GRE tunnels
  // on Linux; IF_TYPE_TUNNEL, IF_TYPE_PROP_VIRTUAL and IF_TYPE_OTHER on
  // Windows.
  bool tunnel_device = false;
  // A software bridge (Linux), and whether any of its ports is a physical
  // adapter: one without links only virtual machines and containers.
  bool bridge = false;
  bool bridge_has_physical_port = false;

  bool operator==(const AdapterFacts&) const = default;
};

// One IPv4 address of this machine, dotted, with its adapter.
struct AdapterAddress {
  std::string address{};
  AdapterFacts adapter{};

  bool operator==(const AdapterAddress&) const = default;
};

// The IPv4 addresses of the adapters that are up, in the system's order.
// Asks no server and sends nothing. Fails with the system's text when the
// system cannot list them.
Result<std::vector<AdapterAddress>> adapter_addresses();

}  // namespace kesta::platform
