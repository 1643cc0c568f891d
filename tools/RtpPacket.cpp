/*
 * Translates RTP headers to and from wire bytes by shifting single bytes, so the result does not
 * depend on the host's byte order. Parsing narrows a range: begin moves up past CSRCs and
 * extension, end moves down past padding, and each length is checked before the bytes behind it
 * are read. The payload is what remains between the two.
 */
#include "RtpPacket.h"

#include <cstring>

namespace kemvo::peers {

namespace {

constexpr std::uint8_t VERSION_MASK = 0xC0;
constexpr std::uint8_t PADDING_BIT = 0x20;
constexpr std::uint8_t EXTENSION_BIT = 0x10;
constexpr std::uint8_t CSRC_COUNT_MASK = 0x0F;
constexpr std::uint8_t MARKER_BIT = 0x80;

std::uint32_t Read16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] << 8 | p[1]); }

std::uint32_t Read32(const std::uint8_t* p) { return Read16(p) << 16 | Read16(p + 2); }

void Write32(std::uint32_t value, std::uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

}  // namespace

RtpFixedHeader ToWire(const RtpHeader& header) {
  RtpFixedHeader wire{};
  wire.versionFlags = RTP_VERSION_2;
  // The mask keeps a payload type above 127 out of the marker bit. Type 98 (0x62) with the marker
  // set gives 0xE2.
  wire.markerPayloadType =
      static_cast<std::uint8_t>((header.marker ? MARKER_BIT : 0) | (header.payloadType & 0x7F));
  wire.sequence[0] = static_cast<std::uint8_t>(header.sequence >> 8);
  wire.sequence[1] = static_cast<std::uint8_t>(header.sequence);
  Write32(header.timestamp, wire.timestamp);
  Write32(header.ssrc, wire.ssrc);
  return wire;
}

// The returned payload points into packet, so the packet's bytes must outlive the view.
std::optional<RtpView> ParseRtp(std::span<const std::uint8_t> packet) {
  if (packet.size() < RTP_HEADER_SIZE) return std::nullopt;
  RtpFixedHeader wire;
  std::memcpy(&wire, packet.data(), sizeof(wire));
  if ((wire.versionFlags & VERSION_MASK) != RTP_VERSION_2) return std::nullopt;
  // Each CSRC takes four bytes: a count of 2 puts begin at 12 + 8 = 20.
  std::size_t begin = RTP_HEADER_SIZE + 4u * (wire.versionFlags & CSRC_COUNT_MASK);
  std::size_t end = packet.size();
  if (begin > end) return std::nullopt;
  if ((wire.versionFlags & EXTENSION_BIT) != 0) {
    if (begin + 4 > end) return std::nullopt;
    // The extension's length counts 32-bit words after its own four bytes, so a length of 3 skips
    // 4 + 12 = 16.
    begin += 4 + 4 * static_cast<std::size_t>(Read16(&packet[begin + 2]));
    if (begin > end) return std::nullopt;
  }
  if ((wire.versionFlags & PADDING_BIT) != 0) {
    // The last byte counts the padding including itself, which is why zero is invalid.
    const std::size_t padding = packet[end - 1];
    if (padding == 0 || padding > end - begin) return std::nullopt;
    end -= padding;
  }
  RtpView view;
  view.header.marker = (wire.markerPayloadType & MARKER_BIT) != 0;
  view.header.payloadType = wire.markerPayloadType & 0x7F;
  view.header.sequence = static_cast<std::uint16_t>(Read16(wire.sequence));
  view.header.timestamp = Read32(wire.timestamp);
  view.header.ssrc = Read32(wire.ssrc);
  view.payload = packet.subspan(begin, end - begin);
  return view;
}

}  // namespace kemvo::peers
