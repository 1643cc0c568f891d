#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The machine's network adapters with their IPv4 addresses, as the IP helper
// reports them on Windows. On Linux the answer follows the calling thread's
// network namespace.
namespace platform {

// Interface types, numbered as IANA numbers them (IF_TYPE_*).
enum class AdapterType : std::uint32_t {
  Other = 1,
  Ethernet = 6,
  Loopback = 24,
  Wireless = 71,
  Tunnel = 131,
};

// Operational states, numbered as RFC 2863 numbers them (IfOperStatus*).
enum class OperStatus : std::uint32_t {
  Up = 1,
  Down = 2,
  Testing = 3,
  Unknown = 4,
  Dormant = 5,
  NotPresent = 6,
  LowerLayerDown = 7,
};

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  std::uint8_t prefixLength = 0;  // unicast addresses only

  std::string Text() const;  // dotted decimal
  // As the system stores it (in_addr's s_addr): network byte order.
  std::uint32_t NetworkOrder() const;
};

struct AdapterInfo {
  std::string name;          // Windows: the braced GUID; Linux: "{<ifname>}"
  std::string description;   // UTF-8; Linux: the interface name
  std::string friendlyName;  // UTF-8; Linux: the interface name
  AdapterType type = AdapterType::Other;
  OperStatus status = OperStatus::Unknown;
  std::vector<Ipv4Address> unicast;   // in the system's order
  std::vector<Ipv4Address> gateways;  // default gateways
};

struct AdapterList {
  std::uint32_t error = 0;  // 0, or the system's error code of the query
  std::vector<AdapterInfo> adapters;
};

// Every adapter that the system lists for IPv4, in the system's order.
AdapterList QueryIpv4Adapters();

}  // namespace platform
