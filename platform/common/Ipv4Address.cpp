/*
 * Converts the octets to text or to a raw integer, ignoring prefixLength.
 */
#include <cstring>

#include "platform/Adapters.h"

namespace platform {

std::string Ipv4Address::Text() const {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
         std::to_string(octets[3]);
}

std::uint32_t Ipv4Address::NetworkOrder() const {
  std::uint32_t value = 0;
  // Copied unshifted, so octets[0] stays first in memory whatever the host's endianness.
  std::memcpy(&value, octets.data(), 4);
  return value;
}

}  // namespace platform
