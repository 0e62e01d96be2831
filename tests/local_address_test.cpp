// Which of this machine's addresses a phone can use, and how the window
// lists them: the decisions, from the facts a system gives, in tables. The
// real adapters, in network namespaces, are tests/network/.
#include "local_address.hpp"

#include <gtest/gtest.h>

#include "address_watch.hpp"
#include "asio.hpp"
#include "support/test_support.hpp"

namespace kesta {
namespace {

using platform::AdapterFacts;

// One adapter as the system would describe it, and the kind the decision must give. Nothing here
// touches a real adapter, so Linux and Windows rows run on any platform.
struct KindCase {
  AdapterFacts facts;
  AdapterKind want;
};

// Sets the two texts and leaves the remaining facts at their defaults. A row built with this alone
// therefore tests what the name and description decide by themselves, as for "vmnet8" or
// "TAP-Windows Adapter V9".
AdapterFacts named(std::string name, std::string description = "") {
  return AdapterFacts{.name = std::move(name), .description = std::move(description)};
}

// Takes the facts by value and returns the changed copy, so calls nest to set several facts: the
// "br0" row sets bridge first and bridge_has_physical_port around it. The fact is a pointer to
// member, so it must be one of the bool members.
AdapterFacts with(AdapterFacts facts, bool AdapterFacts::*fact) {
  facts.*fact = true;
  return facts;
}

// Neighbouring rows differ in one point to pin down what decides. "docker0" with the bridge fact
// is a virtual switch, while "br0" with a physical port as well is a LAN. "Ethernet 3" says
// nothing in its name, so the description must be searched; "VETHERNET (External)" has an empty
// description, so the name must be searched too.
TEST(AdapterKind, FollowsTheSystemsFactsThenTheNamesOfVpnsAndVirtualSwitches) {
  const KindCase cases[] = {
      // Linux, from flags and sysfs
      {named("wlp2s0"), AdapterKind::Lan},
      {named("eth0"), AdapterKind::Lan},
      {with(named("lo"), &AdapterFacts::loopback), AdapterKind::Loopback},
      {with(named("ppp0"), &AdapterFacts::point_to_point), AdapterKind::Tunnel},
      {with(named("tun0"), &AdapterFacts::tunnel_device), AdapterKind::Tunnel},
      {with(named("wg0"), &AdapterFacts::tunnel_device), AdapterKind::Tunnel},
      {with(named("docker0"), &AdapterFacts::bridge), AdapterKind::VirtualSwitch},
      {with(named("virbr0"), &AdapterFacts::bridge), AdapterKind::VirtualSwitch},
      {with(with(named("br0"), &AdapterFacts::bridge), &AdapterFacts::bridge_has_physical_port), AdapterKind::Lan},
      {named("vboxnet0"), AdapterKind::VirtualSwitch},
      {named("vmnet8"), AdapterKind::VirtualSwitch},
      // A loopback that also says point-to-point is still this machine alone.
      {with(with(named("lo"), &AdapterFacts::loopback), &AdapterFacts::point_to_point), AdapterKind::Loopback},
      // Windows, from the type and the driver's description
      {named("Wi-Fi", "Intel(R) Wi-Fi 6 AX201 160MHz"), AdapterKind::Lan},
      {named("Ethernet 2", "Realtek USB GbE Family Controller"), AdapterKind::Lan},
      {with(named("Loopback Pseudo-Interface 1", "Software Loopback Interface 1"), &AdapterFacts::loopback),
       AdapterKind::Loopback},
      {with(named("Dial-up", "WAN Miniport (PPPOE)"), &AdapterFacts::point_to_point), AdapterKind::Tunnel},
      {with(named("wg-office", "WireGuard Tunnel"), &AdapterFacts::tunnel_device), AdapterKind::Tunnel},
      {named("Ethernet 3", "TAP-Windows Adapter V9"), AdapterKind::Tunnel},
      {named("OpenVPN Data Channel Offload", "OpenVPN Data Channel Offload"), AdapterKind::Tunnel},
      {named("Ethernet 4", "Cisco AnyConnect Secure Mobility Client Virtual Miniport Adapter for Windows x64"),
       AdapterKind::Tunnel},
      {named("Ethernet 5", "PANGP Virtual Ethernet Adapter Secure"), AdapterKind::Tunnel},
      {named("Tailscale", "Tailscale Tunnel"), AdapterKind::Tunnel},
      {named("ZeroTier One [8056c2e21c000001]", "ZeroTier Virtual Port"), AdapterKind::Tunnel},
      {named("vEthernet (Default Switch)", "Hyper-V Virtual Ethernet Adapter"), AdapterKind::VirtualSwitch},
      {named("vEthernet (WSL)", "Hyper-V Virtual Ethernet Adapter #2"), AdapterKind::VirtualSwitch},
      {named("Ethernet 6", "VirtualBox Host-Only Ethernet Adapter"), AdapterKind::VirtualSwitch},
      {named("VMware Network Adapter VMnet1", "VMware Virtual Ethernet Adapter for VMnet1"),
       AdapterKind::VirtualSwitch},
      // Names are matched in any case, and a VPN's words outrank a switch's.
      {named("VETHERNET (External)", ""), AdapterKind::VirtualSwitch},
      {named("vEthernet (corp-vpn)", "Hyper-V Virtual Ethernet Adapter"), AdapterKind::Tunnel},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the message
  // carries both texts because either may have decided the kind.
  for (const KindCase& c : cases) {
    EXPECT_EQ(adapter_kind(c.facts), c.want) << c.facts.name << " / " << c.facts.description;
  }
}

// The kinds of these entries are written by hand, so the tests below do not depend on
// adapter_kind.
const LocalAddress kWifi{"192.168.1.23", "Wi-Fi", AdapterKind::Lan};
const LocalAddress kCable{"10.20.0.5", "Ethernet", AdapterKind::Lan};
const LocalAddress kPublicLan{"130.149.7.20", "eth0", AdapterKind::Lan};
const LocalAddress kVpn{"10.8.0.2", "tun0", AdapterKind::Tunnel};
const LocalAddress kDocker{"172.17.0.1", "docker0", AdapterKind::VirtualSwitch};
const LocalAddress kHyperV{"172.27.160.1", "vEthernet (Default Switch)", AdapterKind::VirtualSwitch};
const LocalAddress kLoopback{"127.0.0.1", "lo", AdapterKind::Loopback};

// The probed address is none when there is no default route, and the wanted row is none when no
// address is fit for a phone. The order of the addresses is part of the case, since the first LAN
// entry wins when the probe does not settle it.
struct RowCase {
  const char* what;
  std::optional<std::string> probed;
  std::vector<LocalAddress> addresses;
  std::optional<std::string> want;
};

TEST(RowAddress, IsTheProbeOnALanAndOtherwiseTheFirstLanAddress) {
  const RowCase cases[] = {
      {"plain LAN", "192.168.1.23", {kLoopback, kWifi}, "192.168.1.23"},
      {"a LAN numbered from a public range", "130.149.7.20", {kLoopback, kPublicLan}, "130.149.7.20"},
      {"the probe picks the second LAN", "10.20.0.5", {kWifi, kCable}, "10.20.0.5"},
      {"full-tunnel VPN", "10.8.0.2", {kLoopback, kWifi, kVpn}, "192.168.1.23"},
      {"VPN listed before the LAN", "10.8.0.2", {kVpn, kLoopback, kCable, kWifi}, "10.20.0.5"},
      {"no default route", std::nullopt, {kLoopback, kWifi}, "192.168.1.23"},
      {"probe on a container bridge", "172.17.0.1", {kDocker, kWifi}, "192.168.1.23"},
      {"probe on an address not listed", "192.0.2.99", {kLoopback, kWifi}, "192.168.1.23"},
      {"Hyper-V external switch is the only network", "172.27.160.1", {kLoopback, kHyperV}, "172.27.160.1"},
      {"a VPN alone", "10.8.0.2", {kLoopback, kVpn}, std::nullopt},
      {"loopback only", std::nullopt, {kLoopback}, std::nullopt},
      {"a bridge only, no route", std::nullopt, {kLoopback, kDocker}, std::nullopt},
      {"the system listed nothing: the probe stands", "192.168.1.23", {}, "192.168.1.23"},
      {"nothing at all", std::nullopt, {}, std::nullopt},
  };
  for (const RowCase& c : cases) {
    EXPECT_EQ(row_address(c.probed, c.addresses), c.want) << c.what;
  }
}

TEST(FirstListed, IsTheNamesFirstAddressThatIsOneOfOurs) {
  const std::vector<LocalAddress> ours = {kLoopback, kWifi, kVpn};
  EXPECT_EQ(first_listed(std::vector<std::string>{"10.8.0.2", "192.168.1.23"}, ours), "10.8.0.2");
  EXPECT_EQ(first_listed(std::vector<std::string>{"192.0.2.1", "192.168.1.23"}, ours), "192.168.1.23");
  // Debian's /etc/hosts gives the host name 127.0.1.1, on no adapter.
  EXPECT_EQ(first_listed(std::vector<std::string>{"127.0.1.1"}, ours), std::nullopt);
  EXPECT_EQ(first_listed(std::vector<std::string>{}, ours), std::nullopt);
}

// Folds text and warning into one string, so a single vector comparison checks the wording, the
// marks and the order. A line without a warning gets no brackets. The url is left out and has to
// be checked separately.
std::vector<std::string> texts(const std::vector<AddressLine>& lines) {
  std::vector<std::string> all;
  for (const AddressLine& line : lines) {
    all.push_back(line.warning.empty() ? line.text : line.text + " [" + std::string(line.warning) + "]");
  }
  return all;
}

TEST(AddressLines, TheRowFirstThenLansThenTunnelsSwitchesAndLoopbackEachMarked) {
  // The input is deliberately out of order: the row's own address comes last and loopback first.
  // Within one kind the listed order stays, so docker0 remains ahead of the Hyper-V switch.
  const LocalAddresses view{
      .row = "10.20.0.5", .addresses = {kLoopback, kDocker, kVpn, kWifi, kHyperV, kCable}};
  const std::vector<std::string> want = {
      "http://10.20.0.5:3002/next \u2014 Ethernet",
      "http://192.168.1.23:3002/next \u2014 Wi-Fi",
      "http://10.8.0.2:3002/next \u2014 tun0 [VPN: phones on your Wi-Fi cannot use this]",
      "http://172.17.0.1:3002/next \u2014 docker0 [Virtual switch: for VMs and containers, not phones]",
      "http://172.27.160.1:3002/next \u2014 vEthernet (Default Switch) [Virtual switch: for VMs and containers, not "
      "phones]",
      "http://127.0.0.1:3002/next \u2014 lo [This computer only]",
  };
  EXPECT_EQ(texts(address_lines(view, 3002)), want);
}

TEST(AddressLines, FollowThePortAndCopyTheBareAddress) {
  const LocalAddresses view{.row = "192.168.1.23", .addresses = {kWifi}};
  const std::vector<AddressLine> lines = address_lines(view, 8080);
  // ASSERT, because the next lines index the vector and must not run when it is empty.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].url, "http://192.168.1.23:8080/next");
  EXPECT_EQ(lines[0].text, "http://192.168.1.23:8080/next \u2014 Wi-Fi");
  // The highest port must print unchanged; held in a signed 16-bit number it would turn negative.
  EXPECT_EQ(address_lines(view, 65535)[0].url, "http://192.168.1.23:65535/next");
}

TEST(AddressLines, TheNameFollowsTheAddressItResolvesToWithThatAddresssMark) {
  LocalAddresses view{.row = "192.168.1.23", .addresses = {kLoopback, kVpn, kWifi}, .name = "kesta-laptop.local",
                      .name_address = "192.168.1.23"};
  EXPECT_EQ(texts(address_lines(view, 3002)),
            (std::vector<std::string>{
                "http://192.168.1.23:3002/next \u2014 Wi-Fi",
                "http://kesta-laptop.local:3002/next \u2014 Wi-Fi, by this computer's name",
                "http://10.8.0.2:3002/next \u2014 tun0 [VPN: phones on your Wi-Fi cannot use this]",
                "http://127.0.0.1:3002/next \u2014 lo [This computer only]",
            }));
  // The name replaces the address in the url as well, which texts() does not show.
  EXPECT_EQ(address_lines(view, 3002)[1].url, "http://kesta-laptop.local:3002/next");
  // Moving the name to the VPN address moves its line from index 1 to index 2, directly below the
  // tun0 line, and it takes over that line's warning.
  view.name_address = "10.8.0.2";  // a name service on the VPN's side
  EXPECT_EQ(texts(address_lines(view, 3002))[2],
            "http://kesta-laptop.local:3002/next \u2014 tun0, by this computer's name [VPN: phones on your Wi-Fi "
            "cannot use this]");
}

TEST(AddressLines, WithoutALanAddressOnlyThisComputersOwnAndAProbeAloneGivesItsOwn) {
  // The fallback text stands in the row but is no address, so it must not become a line of its
  // own; loopback is still listed.
  EXPECT_EQ(texts(address_lines(LocalAddresses{.row = std::string(kNoAddressText), .addresses = {kLoopback}}, 3002)),
            (std::vector<std::string>{"http://127.0.0.1:3002/next \u2014 lo [This computer only]"}));
  EXPECT_TRUE(address_lines(LocalAddresses{.row = std::string(kNoAddressText)}, 3002).empty());
  // The system listed nothing, and the row stands on the probe alone.
  EXPECT_EQ(texts(address_lines(LocalAddresses{.row = "192.168.1.23"}, 3002)),
            (std::vector<std::string>{"http://192.168.1.23:3002/next"}));
}

// This machine's own adapters, whatever they are: the row is one of its LAN
// addresses (or the probe's when nothing was listed), or the fallback text.
TEST(LocalAddresses, TheRowIsAListedLanAddressOrTheFallbackText) {
  const LocalAddresses view = read_local_addresses();
  // The fallback is right only if no LAN address was listed; tunnels, switches and loopback may be
  // present.
  if (view.row == kNoAddressText) {
    for (const LocalAddress& entry : view.addresses) EXPECT_NE(entry.kind, AdapterKind::Lan) << entry.address;
    return;
  }
  // With an error code the parser reports a bad row instead of throwing, so the failure can print
  // the text.
  boost::system::error_code error;
  asio::ip::make_address_v4(view.row, error);
  EXPECT_FALSE(error) << view.row;
  if (view.addresses.empty()) return;
  auto found = std::find_if(view.addresses.begin(), view.addresses.end(),
                            [&](const LocalAddress& entry) { return entry.address == view.row; });
  // ASSERT, because the iterator is dereferenced next and must not be the end.
  ASSERT_NE(found, view.addresses.end()) << view.row;
  // A virtual switch is accepted too: the probe's address may stand on one when the machine has no
  // LAN, as in the Hyper-V row of the table above.
  EXPECT_TRUE(found->kind == AdapterKind::Lan || found->kind == AdapterKind::VirtualSwitch) << view.row;
}

TEST(LocalAddressSlot, ReadsWhatWasLastStoredWhileAnEarlierReadKeepsItsOwn) {
  LocalAddressSlot slot(LocalAddresses{.row = "192.168.1.23", .addresses = {kWifi}});
  // The reader holds shared ownership of a const snapshot. A store must put a new object in the
  // slot, not edit the old one, or this earlier read would change under its holder.
  std::shared_ptr<const LocalAddresses> before = slot.read();
  slot.store(LocalAddresses{.row = "10.20.0.5", .addresses = {kCable}});
  EXPECT_EQ(slot.read()->row, "10.20.0.5");
  EXPECT_EQ(before->row, "192.168.1.23");
}

TEST(AddressWatch, FillsTheSlotFromTheSystemAndStopsWhenDestroyed) {
  // A row that is neither an address nor the fallback text, so any change shows that the watch has
  // stored something.
  auto slot = std::make_shared<LocalAddressSlot>(LocalAddresses{.row = "stale"});
  {
    // The inner scope destroys the watch before the slot is compared, while the shared pointer
    // keeps the slot itself alive.
    AddressWatch watch(slot, std::chrono::milliseconds(50));
    EXPECT_TRUE(testing::wait_until([&] { return slot->read()->row != "stale"; }));
  }
  // A fresh reading is the expected value, as the adapters of the machine running the test are not
  // known beforehand. It matches while they stay the same between the two readings.
  const LocalAddresses now = read_local_addresses();
  EXPECT_EQ(slot->read()->addresses, now.addresses);
}

}  // namespace
}  // namespace kesta
