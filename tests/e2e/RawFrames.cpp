/*
 * Builds complete Ethernet frames with IPv4 and UDP headers in memory and puts them on one chosen
 * interface. Ipv4UdpFrame writes each field at its fixed offset, in network byte order through
 * Put16 and Put32, and returns plain bytes that a caller may alter before sending. RawLink owns
 * the packet socket and the interface index that Send addresses.
 */
#include "RawFrames.h"

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kemvo::e2e {

namespace {

void Put16(std::vector<std::uint8_t>& frame, std::size_t at, std::uint32_t value) {
  frame[at] = static_cast<std::uint8_t>(value >> 8);
  frame[at + 1] = static_cast<std::uint8_t>(value);
}

void Put32(std::vector<std::uint8_t>& frame, std::size_t at, std::uint32_t value) {
  Put16(frame, at, value >> 16);
  Put16(frame, at + 2, value & 0xFFFF);
}

// RFC 1071 over the IPv4 header.
std::uint16_t HeaderChecksum(const std::uint8_t* header) {
  std::uint32_t sum = 0;
  // Ten 16-bit words cannot overflow 32 bits; the carries are folded back in afterwards.
  for (int i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(header[i] << 8 | header[i + 1]);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

std::vector<std::uint8_t> Ipv4UdpFrame(std::uint32_t source, std::uint32_t group, std::uint16_t port,
                                       const std::vector<std::uint8_t>& payload, std::uint8_t protocol) {
  // 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP. Fields not set below stay zero, among them the
  // UDP checksum, which over IPv4 means none.
  std::vector<std::uint8_t> frame(42 + payload.size(), 0);
  const std::uint8_t mac[12] = {0x01,
                                0x00,
                                0x5E,
                                static_cast<std::uint8_t>((group >> 16) & 0x7F),
                                static_cast<std::uint8_t>(group >> 8),
                                static_cast<std::uint8_t>(group),
                                0x02,
                                0x66,
                                0x6F,
                                0x72,
                                0x65,
                                0x69};
  std::memcpy(frame.data(), mac, sizeof(mac));
  Put16(frame, 12, 0x0800);
  frame[14] = 0x45;
  Put16(frame, 16, static_cast<std::uint32_t>(28 + payload.size()));
  Put16(frame, 20, 0x4000);
  frame[22] = 1;
  frame[23] = protocol;
  Put32(frame, 26, source);
  Put32(frame, 30, group);
  // Comes after every other IPv4 field, while its own two bytes are still zero, as the sum
  // requires.
  Put16(frame, 24, HeaderChecksum(frame.data() + 14));
  Put16(frame, 34, 5004);
  Put16(frame, 36, port);
  Put16(frame, 38, static_cast<std::uint32_t>(8 + payload.size()));
  std::memcpy(frame.data() + 42, payload.data(), payload.size());
  return frame;
}

RawLink::RawLink(const std::string& interfaceName) {
  interfaceIndex = static_cast<int>(::if_nametoindex(interfaceName.c_str()));
  // Index 0 means no such interface; fd then stays -1 and Ok is false. Protocol 0 keeps the socket
  // from receiving.
  if (interfaceIndex != 0) fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
}

RawLink::~RawLink() {
  if (fd >= 0) ::close(fd);
}

bool RawLink::Send(const std::vector<std::uint8_t>& frame) {
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = interfaceIndex;
  to.sll_halen = 6;
  // The frame must hold at least its 6 destination bytes.
  std::memcpy(to.sll_addr, frame.data(), 6);
  return ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(frame.size());
}

}  // namespace kemvo::e2e
