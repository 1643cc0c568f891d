/*
 * Lists the network adapters with their IPv4 addresses, kind, state and default gateways.
 * QueryIpv4Adapters walks one getifaddrs snapshot twice, first for link-layer entries, then for
 * IPv4 addresses, and AddGateways then adds what the kernel's route table holds. The passes meet
 * on the adapter name, the interface name in braces, so gateways can be matched only once the
 * adapters are in the list.
 */
#include "platform/Adapters.h"

// <net/if.h> comes before the kernel headers, which then leave its names alone.
// clang-format off
#include <net/if.h>
// clang-format on

#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <linux/wireless.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

// getifaddrs, the wireless ioctl and /proc/thread-self/net/route all answer for
// the calling thread's network namespace (/sys/class/net would answer for the
// namespace it was mounted in).

namespace platform {
namespace {

Ipv4Address FromInAddr(const in_addr& address) {
  Ipv4Address result;
  std::memcpy(result.octets.data(), &address.s_addr, 4);
  return result;
}

// The pointer leads into the vector and holds only until the next adapter is added, so callers
// finish with it before they call again.
AdapterInfo* FindOrAdd(std::vector<AdapterInfo>& adapters, const char* ifname) {
  const std::string name = "{" + std::string(ifname) + "}";
  for (auto& adapter : adapters) {
    if (adapter.name == name) return &adapter;
  }
  AdapterInfo adapter;
  adapter.name = name;
  adapter.description = ifname;
  adapter.friendlyName = ifname;
  adapters.push_back(std::move(adapter));
  return &adapters.back();
}

bool IsWireless(int probe, const char* ifname) {
  struct iwreq request {};
  std::strncpy(request.ifr_name, ifname, IFNAMSIZ - 1);
  // Only success counts: the request fails for an interface without wireless extensions, and the
  // protocol name it returns is not used.
  return ::ioctl(probe, SIOCGIWNAME, &request) == 0;
}

AdapterType TypeOf(unsigned short hardwareType, unsigned flags, bool wireless) {
  if (flags & IFF_LOOPBACK) return AdapterType::Loopback;
  // Tested before the hardware type, because Wi-Fi interfaces commonly report ARPHRD_ETHER and
  // would pass for Ethernet.
  if (wireless) return AdapterType::Wireless;
  switch (hardwareType) {
    case ARPHRD_ETHER:
      return AdapterType::Ethernet;
    case ARPHRD_LOOPBACK:
      return AdapterType::Loopback;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE:
      return AdapterType::Tunnel;
    default:
      return AdapterType::Other;
  }
}

OperStatus StatusOf(unsigned flags) {
  if (!(flags & IFF_UP)) return OperStatus::Down;
  // IFF_UP is the administrative setting and IFF_RUNNING the working link: an enabled port with
  // its cable out is LowerLayerDown, not Down.
  return (flags & IFF_RUNNING) ? OperStatus::Up : OperStatus::LowerLayerDown;
}

// Default routes: "Iface Destination Gateway Flags ..." in hex, the addresses as
// the kernel stores them (network order read as a host number).
void AddGateways(std::vector<AdapterInfo>& adapters) {
  std::ifstream routes("/proc/thread-self/net/route");
  if (!routes) routes.open("/proc/self/net/route");
  std::string line;
  std::getline(routes, line);  // the header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string ifname, destination, gateway, flags, refCount, use, metric, mask;
    if (!(fields >> ifname >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) continue;
    const unsigned long routeFlags = std::strtoul(flags.c_str(), nullptr, 16);
    if (!(routeFlags & RTF_UP) || !(routeFlags & RTF_GATEWAY)) continue;
    if (std::strtoul(destination.c_str(), nullptr, 16) != 0 || std::strtoul(mask.c_str(), nullptr, 16) != 0)
      continue;
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(std::strtoul(gateway.c_str(), nullptr, 16));
    const std::string name = "{" + ifname + "}";
    for (auto& adapter : adapters) {
      if (adapter.name == name) adapter.gateways.push_back(FromInAddr(address));
    }
  }
}

}  // namespace

AdapterList QueryIpv4Adapters() {
  AdapterList list;
  ifaddrs* entries = nullptr;
  if (::getifaddrs(&entries) != 0) {
    list.error = static_cast<std::uint32_t>(errno);
    return list;
  }
  // Serves only the wireless ioctl; if it cannot be opened, the query goes on and no adapter is
  // reported as wireless.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Link-layer entries come first, one per interface, in interface order.
  for (ifaddrs* entry = entries; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before the
    // family.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    AdapterInfo* adapter = FindOrAdd(list.adapters, entry->ifa_name);
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    adapter->type =
        TypeOf(link->sll_hatype, entry->ifa_flags, probe >= 0 && IsWireless(probe, entry->ifa_name));
    adapter->status = StatusOf(entry->ifa_flags);
  }
  for (ifaddrs* entry = entries; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    // An interface that had no link-layer entry is added here and keeps the default type and
    // status.
    AdapterInfo* adapter = FindOrAdd(list.adapters, entry->ifa_name);
    Ipv4Address address = FromInAddr(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
    if (entry->ifa_netmask != nullptr) {
      const in_addr_t mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
      address.prefixLength = static_cast<std::uint8_t>(std::popcount(static_cast<std::uint32_t>(mask)));
    }
    adapter->unicast.push_back(address);
  }
  if (probe >= 0) ::close(probe);
  ::freeifaddrs(entries);
  AddGateways(list.adapters);
  return list;
}

}  // namespace platform
