#pragma once
// Frames that any host of a link may put on it, whole and of its own making:
// any source address, any IP protocol. Sent on one interface through a packet
// socket, so that no stack of this machine adds or checks anything.

#include <cstdint>
#include <string>
#include <vector>

namespace kemvo::e2e {

// An untagged Ethernet II frame to the group's multicast MAC: IPv4 (header
// checksum set) from source to group, IP protocol `protocol`, with a UDP
// header from port 5004 to `port` and then payload. Addresses in host order.
std::vector<std::uint8_t> Ipv4UdpFrame(std::uint32_t source, std::uint32_t group, std::uint16_t port,
                                       const std::vector<std::uint8_t>& payload, std::uint8_t protocol = 17);

class RawLink {
 public:
  explicit RawLink(const std::string& interfaceName);
  ~RawLink();
  RawLink(const RawLink&) = delete;
  RawLink& operator=(const RawLink&) = delete;

  bool Ok() const { return fd >= 0; }
  bool Send(const std::vector<std::uint8_t>& frame);

 private:
  int fd = -1;
  int interfaceIndex = 0;
};

}  // namespace kemvo::e2e
