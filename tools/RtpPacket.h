#pragma once
// RTP packets of the test peers: the 12-byte fixed header (RFC 3550) in front of
// an L24 payload, built and parsed without any socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kemvo::peers {

inline constexpr std::size_t RTP_HEADER_SIZE = 12;
inline constexpr std::uint8_t RTP_VERSION_2 = 0x80;

// The fixed header as it lies on the wire; multi-byte fields big-endian.
struct RtpFixedHeader {
  std::uint8_t versionFlags;       // V=2, P, X, CC
  std::uint8_t markerPayloadType;  // M, PT
  std::uint8_t sequence[2];
  std::uint8_t timestamp[4];
  std::uint8_t ssrc[4];
};
static_assert(sizeof(RtpFixedHeader) == RTP_HEADER_SIZE);

struct RtpHeader {
  std::uint8_t payloadType = 0;
  bool marker = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
};

// The fixed header of header: version 2, no padding, extension or CSRC.
RtpFixedHeader ToWire(const RtpHeader& header);

struct RtpView {
  RtpHeader header;
  std::span<const std::uint8_t> payload;  // after CSRCs and extension, before padding
};

// Nothing when the bytes are no version-2 RTP packet or its lengths do not fit.
std::optional<RtpView> ParseRtp(std::span<const std::uint8_t> packet);

// Sequence numbers wrap at 2^16: the signed distance from a to b is taken in
// 16-bit two's complement, so 65535 -> 2 is +3 and 2 -> 65535 is -3.
constexpr std::int16_t SequenceDistance(std::uint16_t from, std::uint16_t to) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(to - from));
}

}  // namespace kemvo::peers
