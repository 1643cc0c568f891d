#pragma once
// The SAP packets (RFC 2974) with their SDP bodies (RFC 4566) that the agent
// sends, the streams it announces, and the one field its listener reads back.
// Pure functions: the bytes depend only on their arguments.

#include <boost/asio/ip/address_v4.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AppConfig.h"

inline constexpr const char* SAP_MULTICAST_ADDRESS = "239.255.255.255";
inline constexpr std::uint16_t SAP_PORT = 9875;
inline constexpr std::uint16_t SAP_MSG_ID_HASH = 0x1234;
// The listener's receive buffer: a longer datagram is skipped.
inline constexpr std::size_t SAP_RECEIVE_BUFFER_BYTES = 2048;

// The fixed header in front of the SDP text. There is no payload-type field:
// the text follows the originating source directly.
struct SapHeader {
  std::uint8_t flags;            // version 1, message type in bit 2
  std::uint8_t authLength;       // in 32-bit words
  std::uint8_t msgIdHash[2];     // network order
  std::uint8_t originSource[4];  // IPv4 address of the sending interface, network order
};
static_assert(sizeof(SapHeader) == 8);
static_assert(offsetof(SapHeader, msgIdHash) == 2);
static_assert(offsetof(SapHeader, originSource) == 4);

using SapPacket = std::vector<std::uint8_t>;

// The announcement that describes the machine: deviceName as sent from interfaceAddress.
SapPacket BuildDiscoveryPacket(const std::string& deviceName,
                               const boost::asio::ip::address_v4& interfaceAddress);

// The announcement (or, with deletion, the withdrawal) of output stream `index`
// (0-based) sent to `group`, a host-order IPv4 address.
SapPacket BuildStreamPacket(const std::string& deviceName,
                            const boost::asio::ip::address_v4& interfaceAddress, int index,
                            std::uint32_t group, int sampleRate, bool deletion);

// The groups (host order) of the output streams announced for cfg with the
// multicast base `base`: stream k on base + k, one per started group of 8
// channels, none when transmission is off or the base is not an IPv4 address.
std::vector<std::uint32_t> AnnouncedStreamGroups(const AppConfig& cfg, const std::string& base);

// The address of a datagram's first "c=IN IP4 " line, up to its "/", CR or LF;
// nothing when there is no such line or it has no terminator.
std::optional<std::string> FirstConnectionAddress(std::string_view datagram);
