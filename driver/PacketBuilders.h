#pragma once
// Builders of the 54-byte Ethernet II / IPv4 / UDP / RTP header that every
// sent packet carries, and the Internet checksum of its IPv4 part.

#include <cstdint>

#include "WendrixConstants.h"

namespace wendrix {

constexpr std::uint32_t ETHERNET_HEADER_SIZE = 14;
constexpr std::uint32_t IPV4_HEADER_SIZE = 20;
constexpr std::uint32_t UDP_HEADER_SIZE = 8;
constexpr std::uint32_t RTP_HEADER_SIZE = 12;
constexpr std::uint32_t MAC_ADDRESS_SIZE = 6;
static_assert(RTP_FRAME_HEADER_SIZE ==
              ETHERNET_HEADER_SIZE + IPV4_HEADER_SIZE + UDP_HEADER_SIZE + RTP_HEADER_SIZE);

// Where each header starts in the frame.
constexpr std::uint32_t IPV4_OFFSET = ETHERNET_HEADER_SIZE;
constexpr std::uint32_t UDP_OFFSET = IPV4_OFFSET + IPV4_HEADER_SIZE;
constexpr std::uint32_t RTP_OFFSET = UDP_OFFSET + UDP_HEADER_SIZE;
static_assert(IPV4_OFFSET == 14 && UDP_OFFSET == 34 && RTP_OFFSET == 42);

// RFC 1071: one's-complement sum of the big-endian 16-bit words (an odd last
// byte padded with zero), carries folded in, complemented.
std::uint16_t IpChecksum(const std::uint8_t* data, std::uint32_t length);

// RFC 1112: 01-00-5E and the low 23 bits of the group (host order).
void MulticastMac(std::uint32_t group, std::uint8_t* mac);

void BuildEthernetHeader(std::uint8_t* out, const std::uint8_t* destinationMac,
                         const std::uint8_t* sourceMac);

// Addresses in host order. Identification 0, don't fragment, TTL 128, UDP,
// TOS 0xB8, with its checksum.
void BuildIpv4Header(std::uint8_t* out, std::uint32_t source, std::uint32_t destination,
                     std::uint16_t totalLength);

void BuildUdpHeader(std::uint8_t* out, std::uint16_t sourcePort, std::uint16_t destinationPort,
                    std::uint16_t length);

void BuildRtpHeader(std::uint8_t* out, std::uint8_t payloadType, std::uint16_t sequence,
                    std::uint32_t timestamp, std::uint32_t ssrc);

// The binding's header template: destination MAC of the base group, the fixed
// source MAC, ports 5004, RTP version 2, payload type 98, SSRC 12345. The IPv4
// part stays zero: every packet gets its own.
void BuildTxTemplate(std::uint8_t* header, std::uint32_t multicastBase, std::uint32_t samplesPerPacket);

// One packet's header from the template: its group's MAC and address, a
// fresh IPv4 header, the UDP length, the RTP sequence and timestamp.
void BuildTxPacketHeader(std::uint8_t* header, const std::uint8_t* txTemplate, std::uint32_t source,
                         std::uint32_t destination, std::uint32_t payloadLength, std::uint16_t sequence,
                         std::uint32_t timestamp);

}  // namespace wendrix
