#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <system_error>

#include "platform/network_adapters.hpp"
#include "platform/wide_text.hpp"

namespace kesta::platform {
namespace {

constexpr ULONG kListFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;

AdapterFacts facts_of(const IP_ADAPTER_ADDRESSES& adapter) {
  const IFTYPE type = adapter.IfType;
  return AdapterFacts{
      .name = utf8_from_wide(adapter.FriendlyName != nullptr ? adapter.FriendlyName : L""),
      .description = utf8_from_wide(adapter.Description != nullptr ? adapter.Description : L""),
      .loopback = type == IF_TYPE_SOFTWARE_LOOPBACK,
      .point_to_point = type == IF_TYPE_PPP,
      // Windows gives every adapter on a LAN its medium's type (Ethernet,
      // Wi-Fi); "other" is left to software adapters (Wine gives it to TUN
      // devices).
      .tunnel_device = type == IF_TYPE_TUNNEL || type == IF_TYPE_PROP_VIRTUAL || type == IF_TYPE_OTHER,
  };
}

// The system's list, in a buffer it says how large to make; adapters may come
// and go between the asking and the reading, hence the retries.
Result<std::vector<unsigned char>> adapter_list() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    status = GetAdaptersAddresses(AF_INET, kListFlags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (status == ERROR_NO_DATA) return std::vector<unsigned char>{};
  if (status != ERROR_SUCCESS) {
    return fail("The network adapters could not be listed: " +
                std::system_category().message(static_cast<int>(status)));
  }
  return buffer;
}

}  // namespace

Result<std::vector<AdapterAddress>> adapter_addresses() {
  Result<std::vector<unsigned char>> list = adapter_list();
  if (!list) return std::unexpected(list.error());
  std::vector<AdapterAddress> found;
  if (list->empty()) return found;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(list->data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    const AdapterFacts facts = facts_of(*adapter);
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const SOCKADDR* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
      if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) == nullptr) continue;
      found.push_back({text, facts});
    }
  }
  return found;
}

}  // namespace kesta::platform
