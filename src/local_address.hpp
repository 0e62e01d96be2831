#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network_adapters.hpp"

namespace kesta {

// The "Local IP:" row's text when no address would serve a phone.
inline constexpr std::string_view kNoAddressText = "Unable to determine IP";

// Where an adapter's network leads, from a phone's point of view. In the
// order in which the window lists them.
enum class AdapterKind {
  Lan,            // the network around this machine: a phone on it can connect
  Tunnel,         // a VPN or another tunnel: leads to one far network only
  VirtualSwitch,  // links this machine's virtual machines or containers only
  Loopback,       // this machine alone
};

// Judged from what the system tells about the adapter: its flags and type
// first, then the names and descriptions that the common VPN clients and
// virtual machine hosts give their adapters (a TAP-Windows VPN adapter or a
// Hyper-V "vEthernet" look like Ethernet to the system). A bridge with a
// physical port is the LAN the port is on.
AdapterKind adapter_kind(const platform::AdapterFacts& facts);

// One IPv4 address of this machine.
struct LocalAddress {
  std::string address{};  // dotted
  std::string adapter{};  // as the system shows it: "Wi-Fi", "wlp2s0"
  AdapterKind kind = AdapterKind::Lan;

  bool operator==(const LocalAddress&) const = default;
};

// This machine's IPv4 addresses on the adapters that are up, in the system's
// order; public ones included, as some venues number their LAN from a public
// range. Empty when the system cannot list them.
std::vector<LocalAddress> local_addresses();

// The local address of the route to the internet, if there is a route.
// Connecting a UDP socket sends nothing: it only makes the system choose.
std::optional<std::string> probe_route_address();

// The address a phone on the room's network can use, for the "Local IP:"
// row. The probed address when it is on a LAN adapter (as on any plain LAN);
// when the probe fails or lands on a tunnel or a virtual switch, the first
// LAN address: a full-tunnel VPN or a network without a gateway must not hide
// the address the remote control answers on. With no LAN address, a probed
// address on a virtual switch still serves (a Hyper-V external switch is
// the machine's own LAN connection); otherwise none. When the system listed
// no addresses at all there is nothing to judge by, and the probe stands.
std::optional<std::string> row_address(const std::optional<std::string>& probed,
                                       std::span<const LocalAddress> addresses);

// The machine's name as phones on its LAN can look it up through multicast
// DNS ("<host>.local"; Windows 10 and later, macOS, and Linux with Avahi
// answer it), or none when the system gives no host name.
std::optional<std::string> local_name();

// The first of `resolved` (the name's addresses, in the system's order of
// preference) that is among `addresses`.
std::optional<std::string> first_listed(std::span<const std::string> resolved,
                                        std::span<const LocalAddress> addresses);

// What the window shows of this machine's addresses at one moment.
struct LocalAddresses {
  std::string row{};  // an address, or kNoAddressText
  std::vector<LocalAddress> addresses{};
  // local_name(), and the listed address it resolves to, when it resolves
  // to one: only then does a phone reach this machine by that name.
  std::optional<std::string> name{};
  std::string name_address{};

  bool operator==(const LocalAddresses&) const = default;
};

// Probes and lists now, without the name. Asks no name service.
LocalAddresses read_local_addresses();

// One line of the window's list of addresses.
struct AddressLine {
  std::string url;   // "http://192.168.1.23:3002/next": what a phone opens, and what choosing the line copies
  std::string text;  // the url and its adapter: "http://192.168.1.23:3002/next — Wi-Fi"
  // Why a phone on the room's network cannot use it; empty where it can.
  std::string_view warning;

  bool operator==(const AddressLine&) const = default;
};

// Every address the remote control answers on at `port`, one line each: the
// row's own address first, then the other LAN addresses, then tunnels,
// virtual switches and loopback, each of those with its warning. The name
// follows the line of the address it resolves to, with that line's warning.
std::vector<AddressLine> address_lines(const LocalAddresses& view, std::uint16_t port);

}  // namespace kesta
