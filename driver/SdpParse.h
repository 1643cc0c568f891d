#pragma once
// Reading the SDP text of a SAP announcement that the receive path handed off.
// The text comes from any host on the LAN: every number saturates instead of
// wrapping, and nothing is read outside the text.

#include <cstdint>

namespace wendrix {

// What the scan finds; the session name is a view into the scanned text, so the
// scan itself allocates nothing (ParseSdp copies it into the pool).
struct SdpFields {
  std::int32_t PayloadType;
  std::int32_t RtpmapFound;
  std::int32_t SampleRate;
  std::int32_t Channels;
  std::int32_t PacketTimeUs;
  std::uint32_t ConnectionAddress;  // host order; 0 when absent
  const char* SessionNameText;      // NULL when there is no s= line
  std::uint32_t SessionNameLength;
};

// Scans NUL-terminated text line by line; a later line of a kind overwrites an
// earlier one. Lines end at '\n'; a '\r' before it stays part of the line.
SdpFields ScanSdp(const char* text);

// Samples per packet of a stream: rate x packet time / 1 s, in 64 bits so that
// no announcement can wrap it, and held to the range of the slot field.
std::int32_t SamplesPerPacketOf(std::int32_t sampleRate, std::int32_t packetTimeUs);

}  // namespace wendrix
