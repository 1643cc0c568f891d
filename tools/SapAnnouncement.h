#pragma once
// The SAP announcements (RFC 2974) of the remote device peer, with their SDP
// bodies (RFC 4566), as an AES67 device sends them: an 8-byte SAP header, the
// payload type "application/sdp" with its NUL, then the SDP text.

#include <cstdint>
#include <string>
#include <vector>

namespace kemvo::peers {

inline constexpr std::uint16_t SAP_PORT = 9875;
inline constexpr const char* SAP_GROUP = "239.255.255.255";
inline constexpr const char* SAP_PAYLOAD_TYPE = "application/sdp";

// The SAP header as it lies on the wire.
struct SapHeader {
  std::uint8_t flags;  // version 1, message type in bit 2
  std::uint8_t authenticationLength;
  std::uint8_t messageIdHash[2];
  std::uint8_t originatingSource[4];  // IPv4, network order
};
static_assert(sizeof(SapHeader) == 8);

struct AnnouncedStream {
  std::string sessionName;
  std::uint32_t origin = 0;  // sender's IPv4 address, host order
  std::uint32_t group = 0;   // destination group, host order
  std::uint16_t messageIdHash = 0;
  int sampleRate = 48000;
  int channels = 8;
  int payloadType = 98;
};

// The SDP body of stream, every line ended by CR LF.
std::string StreamSdp(const AnnouncedStream& stream);

// The whole SAP packet; deletion selects the delete message type.
std::vector<std::uint8_t> SapPacket(const AnnouncedStream& stream, bool deletion);

// Dotted text of a host-order IPv4 address.
std::string DottedAddress(std::uint32_t hostOrder);

}  // namespace kemvo::peers
