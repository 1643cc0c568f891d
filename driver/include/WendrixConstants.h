#pragma once
// Numbers that Wendrix and its clients (the ASIO driver, the agent, the test
// peers) must agree on: the ring format, the stream plan, the wire values of
// the RTP and SAP packets, and the bits of a binding's flags word.

#include <array>
#include <cstdint>

namespace wendrix {

// Rings: a RingHeader, then RING_SLOT_COUNT slots; the send ring has spare bytes after its slots.
inline constexpr std::uint32_t RING_SLOT_COUNT = 5000;
inline constexpr std::uint32_t RING_HEADER_SIZE = 192;
inline constexpr std::uint32_t TX_RING_SPARE = 64;
// A receive-ring reader further behind than this skips ahead instead of decoding.
inline constexpr std::uint32_t RX_RESYNC_SLOTS = 50;
// A receive stream lagging this many packets behind the leading one no longer holds the ring back.
inline constexpr std::uint32_t RX_PUBLISH_WINDOW = 1000;

// Streams: 8 channels each; receive group k is McastBase + RX_GROUP_OFFSET + k.
inline constexpr std::uint32_t CHANNELS_PER_STREAM = 8;
inline constexpr std::uint32_t MAX_TX_STREAMS = 8;
inline constexpr std::uint32_t MAX_RX_STREAMS = 8;
inline constexpr std::uint32_t RX_GROUP_OFFSET = 20;
inline constexpr std::uint32_t BYTES_PER_SAMPLE = 3;
inline constexpr std::uint32_t SAMPLES_PER_PACKET_48K = 24;
inline constexpr std::uint32_t SAMPLES_PER_PACKET_96K = 48;

// The transmit clock lets the send ring's backlog grow this far beyond the
// buffer and its reserve before it drops the oldest slots.
inline constexpr std::uint32_t TX_BACKLOG_SLACK = 20;
// The most slots the transmit clock holds back before it sends, the buffer's
// and the reserve's together. The audio thread keeps at most RING_SLOT_COUNT
// slots in the send ring, and the clock's slack must fit there too: with more,
// the ring is full before the clock ever sends.
inline constexpr std::uint32_t TX_MAX_HELD_SLOTS = RING_SLOT_COUNT - TX_BACKLOG_SLACK;

// A backlog target and a reserve, in slots, that the send ring can hold
// together (TX_MAX_HELD_SLOTS). The reserve gives way first, as it only covers
// a late audio thread; a target that fills the ring alone keeps one slot of it.
struct TxHold {
  std::uint32_t Target;
  std::uint32_t Reserve;
};
constexpr TxHold FitTxHold(std::uint32_t target, std::uint32_t reserve) {
  const std::uint32_t fitted = target < TX_MAX_HELD_SLOTS ? target : TX_MAX_HELD_SLOTS - 1;
  const std::uint32_t room = TX_MAX_HELD_SLOTS - fitted;
  return {fitted, reserve < room ? reserve : room};
}

// The send ring's reserve: the transmit clock holds back until one ASIO buffer,
// in whole packet times, waits beyond the buffer being sent, so an audio thread
// late by up to a buffer leaves no gap on the wire; less for a buffer the ring
// cannot hold twice (FitTxHold). The ASIO driver reports it as output latency.
// 0 when the packet time is unknown.
constexpr std::uint32_t TxReserveSlots(std::uint32_t bufferSize, std::uint32_t samplesPerPacket) {
  if (samplesPerPacket == 0) return 0;
  const auto started =
      static_cast<std::uint32_t>((std::uint64_t{bufferSize} + samplesPerPacket - 1) / samplesPerPacket);
  return FitTxHold(bufferSize / samplesPerPacket, started).Reserve;
}

// StreamStatus: entries per array and bytes per session name (NUL included).
inline constexpr std::uint32_t STREAM_STATUS_ENTRIES = 16;
inline constexpr std::uint32_t STREAM_SESSION_NAME_SIZE = 100;

// On the wire.
inline constexpr std::uint16_t RTP_PORT = 5004;
inline constexpr std::uint8_t SDP_PAYLOAD_TYPE = 98;
inline constexpr std::uint8_t SAP_FLAGS_ANNOUNCE = 0x20;
inline constexpr std::uint8_t SAP_FLAGS_DELETE = 0x24;
inline constexpr std::uint16_t SAP_PORT = 9875;
inline constexpr std::uint32_t SAP_GROUP = 0xEFFFFFFF;  // 239.255.255.255, host order
inline constexpr std::uint32_t MAX_FRAME_SIZE = 1500;
// Ethernet 14 + IPv4 20 + UDP 8 + RTP 12: where a received or sent payload starts.
inline constexpr std::uint32_t RTP_FRAME_HEADER_SIZE = 54;
// Frame byte where the text handed to SAP discovery starts.
inline constexpr std::uint32_t SAP_TEXT_OFFSET = 67;
inline constexpr std::uint8_t TX_IP_TOS = 0xB8;  // DSCP 46, expedited forwarding
inline constexpr std::uint8_t TX_IP_TTL = 128;
inline constexpr std::uint32_t TX_RTP_SSRC = 12345;
// Every sent frame carries this source, not the adapter's own address.
inline constexpr std::array<std::uint8_t, 6> TX_SOURCE_MAC = {0x00, 0x22, 0x48, 0x99, 0xAA, 0xBB};

// A binding's flags word, as BindingInfo::Flags reports it: the state in bits
// 0-3 (one value at a time), the attach field in bits 4-7, then single flags.
inline constexpr std::uint32_t BINDING_STATE_MASK = 0x0000000F;
inline constexpr std::uint32_t BINDING_STATE_CLOSED = 0;
inline constexpr std::uint32_t BINDING_STATE_OPENING = 1;
inline constexpr std::uint32_t BINDING_STATE_OPEN_FAILED = 2;
inline constexpr std::uint32_t BINDING_STATE_BOUND = 4;
inline constexpr std::uint32_t BINDING_STATE_CLOSING = 8;
inline constexpr std::uint32_t BINDING_ATTACH_MASK = 0x000000F0;
inline constexpr std::uint32_t BINDING_FLAG_ATTACHED = 0x00000010;
inline constexpr std::uint32_t BINDING_FLAG_RESETTING = 0x00000100;
inline constexpr std::uint32_t BINDING_FLAG_LINK_DOWN = 0x00000200;
inline constexpr std::uint32_t BINDING_FLAG_UNBIND_REQUESTED = 0x10000000;

}  // namespace wendrix
