#pragma once
// Which received frames are IPv4 UDP datagrams whose fields the receive path
// may read at fixed offsets: untagged Ethernet II, IPv4 without options, not
// a fragment, UDP, with IP and UDP lengths that agree with each other and lie
// within the frame. Pure and inline: the receive step checks every frame.

#include <cstdint>

#include "ByteOrder.h"
#include "PacketBuilders.h"

namespace wendrix {

// Frame offsets of the fields read (untagged Ethernet II, IPv4 without options, UDP).
constexpr std::uint32_t FRAME_ETHERTYPE = 12;
constexpr std::uint32_t FRAME_IPV4_VERSION_LENGTH = 14;
constexpr std::uint32_t FRAME_IPV4_TOTAL_LENGTH = 16;
constexpr std::uint32_t FRAME_IPV4_FRAGMENT = 20;
constexpr std::uint32_t FRAME_IPV4_PROTOCOL = 23;
constexpr std::uint32_t FRAME_IPV4_SOURCE = 26;
constexpr std::uint32_t FRAME_IPV4_DESTINATION = 30;
constexpr std::uint32_t FRAME_UDP_DESTINATION_PORT = 36;
constexpr std::uint32_t FRAME_UDP_LENGTH = 38;
constexpr std::uint32_t FRAME_UDP_PAYLOAD = 42;

constexpr std::uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr std::uint8_t IPV4_PLAIN_HEADER = 0x45;  // version 4, 5 words: no options
constexpr std::uint8_t IP_PROTOCOL_UDP = 17;
constexpr std::uint16_t IPV4_MORE_FRAGMENTS_AND_OFFSET = 0x3FFF;

struct UdpFrame {
  std::uint32_t Source;       // host order
  std::uint32_t Destination;  // host order
  std::uint16_t DestinationPort;
  std::uint32_t
      PayloadLength;  // UDP payload bytes, from FRAME_UDP_PAYLOAD; link padding after it is not counted
};

// False for any other frame. Bytes past the IP datagram (link padding) are
// allowed; a datagram that claims more than the frame holds is not.
inline bool ReadUdpFrame(const std::uint8_t* frame, std::uint32_t length, UdpFrame* udp) {
  if (length < FRAME_UDP_PAYLOAD) return false;
  if (LoadBe16(frame + FRAME_ETHERTYPE) != ETHERTYPE_IPV4) return false;
  if (frame[FRAME_IPV4_VERSION_LENGTH] != IPV4_PLAIN_HEADER) return false;
  if (frame[FRAME_IPV4_PROTOCOL] != IP_PROTOCOL_UDP) return false;
  if ((LoadBe16(frame + FRAME_IPV4_FRAGMENT) & IPV4_MORE_FRAGMENTS_AND_OFFSET) != 0) return false;
  const std::uint32_t total = LoadBe16(frame + FRAME_IPV4_TOTAL_LENGTH);
  if (total < IPV4_HEADER_SIZE + UDP_HEADER_SIZE || total > length - IPV4_OFFSET) return false;
  if (LoadBe16(frame + FRAME_UDP_LENGTH) != total - IPV4_HEADER_SIZE) return false;
  udp->Source = LoadBe32(frame + FRAME_IPV4_SOURCE);
  udp->Destination = LoadBe32(frame + FRAME_IPV4_DESTINATION);
  udp->DestinationPort = LoadBe16(frame + FRAME_UDP_DESTINATION_PORT);
  udp->PayloadLength = total - IPV4_HEADER_SIZE - UDP_HEADER_SIZE;
  return true;
}

}  // namespace wendrix
