#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cerrno>
#include <memory>
#include <system_error>

#ifdef __linux__
#include <net/if_arp.h>

#include <filesystem>
#include <fstream>
#endif

#include "platform/network_adapters.hpp"

namespace kesta::platform {
namespace {

#ifdef __linux__
// What Linux tells about an interface beyond its flags, in sysfs. Read
// through the calling process's view of /sys, which follows its network
// namespace when /sys was mounted there (as `ip netns exec` does).
std::filesystem::path interface_folder(const std::string& name) { return std::filesystem::path("/sys/class/net") / name; }

bool present(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// The ARPHRD_* link type, or ARPHRD_VOID when sysfs does not say.
int link_type(const std::string& name) {
  std::ifstream file(interface_folder(name) / "type");
  int type = ARPHRD_VOID;
  file >> type;
  return type;
}

bool is_tunnel_link(int type) {
  switch (type) {
    case ARPHRD_NONE:  // TUN and WireGuard: raw IP, no link layer
    case ARPHRD_PPP:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
      return true;
    default:
      return false;
  }
}

// A physical adapter has a device behind it; veth, TAP and dummy ports have none.
bool has_physical_port(const std::string& bridge) {
  std::error_code error;
  for (const auto& port : std::filesystem::directory_iterator(interface_folder(bridge) / "brif", error)) {
    if (present(interface_folder(port.path().filename().string()) / "device")) return true;
  }
  return false;
}

void add_linux_facts(AdapterFacts& facts) {
  const std::filesystem::path folder = interface_folder(facts.name);
  // TAP devices carry Ethernet frames, but to a program: a VPN or an emulator.
  facts.tunnel_device = is_tunnel_link(link_type(facts.name)) || present(folder / "tun_flags");
  facts.bridge = present(folder / "bridge");
  facts.bridge_has_physical_port = facts.bridge && has_physical_port(facts.name);
}
#endif

struct InterfaceListFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

Result<std::vector<AdapterAddress>> adapter_addresses() {
  ifaddrs* first = nullptr;
  if (getifaddrs(&first) != 0) {
    return fail("The network adapters could not be listed: " + std::generic_category().message(errno));
  }
  std::unique_ptr<ifaddrs, InterfaceListFree> list(first);
  std::vector<AdapterAddress> found;
  for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    AdapterFacts facts{
        .name = entry->ifa_name,
        .loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0,
        .point_to_point = (entry->ifa_flags & IFF_POINTOPOINT) != 0,
    };
#ifdef __linux__
    add_linux_facts(facts);
#endif
    found.push_back({text, std::move(facts)});
  }
  return found;
}

}  // namespace kesta::platform
