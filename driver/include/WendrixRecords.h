#pragma once
// Records that cross the control device between Wendrix and the ASIO driver,
// and the header of the two shared rings. All integers are little-endian
// unless a field says network byte order; every size and offset is fixed.

#include <cstddef>
#include <cstdint>

#include "WendrixConstants.h"

namespace wendrix {

// Input of IOCTL_SET_PACKET_CONFIG; the ASIO driver keeps one in its shared state.
struct PacketConfig {
  std::uint32_t SampleRate;               // 48000 or 96000
  std::uint8_t BytesPerChannelPerPacket;  // samples per packet x 3
  std::uint8_t Pad5[3];
  std::uint32_t InputChannels;
  std::uint32_t OutputChannels;   // output streams = OutputChannels / 8
  std::uint8_t SamplesPerPacket;  // 24 or 48
  std::uint8_t Pad17;
  std::uint16_t BytesPerSample;  // 3
  std::uint8_t Valid;            // set in the ASIO driver's copy once the driver took it
  std::uint8_t Pad21[3];
  std::uint32_t BufferSize;        // ASIO buffer size in samples
  std::uint32_t MulticastBase;     // network byte order
  std::uint32_t InterfaceAddress;  // network byte order
  std::uint8_t Reserved[32];
};
static_assert(sizeof(PacketConfig) == 68);
static_assert(offsetof(PacketConfig, SampleRate) == 0);
static_assert(offsetof(PacketConfig, BytesPerChannelPerPacket) == 4);
static_assert(offsetof(PacketConfig, InputChannels) == 8);
static_assert(offsetof(PacketConfig, OutputChannels) == 12);
static_assert(offsetof(PacketConfig, SamplesPerPacket) == 16);
static_assert(offsetof(PacketConfig, BytesPerSample) == 18);
static_assert(offsetof(PacketConfig, Valid) == 20);
static_assert(offsetof(PacketConfig, BufferSize) == 24);
static_assert(offsetof(PacketConfig, MulticastBase) == 28);
static_assert(offsetof(PacketConfig, InterfaceAddress) == 32);
static_assert(offsetof(PacketConfig, Reserved) == 36);

// Head of each ring. The two positions have different writers, so each sits on
// its own 64-byte line; the slots start on a third. Positions are absolute
// packet-time counts: position p lives in slot p mod RING_SLOT_COUNT.
struct RingHeader {
  std::uint64_t ProducedPosition;
  std::uint8_t Reserved8[56];
  std::uint64_t ConsumedPosition;
  std::uint8_t Reserved72[56];
  std::uint32_t SlotSize;
  std::uint32_t SlotCount;
  std::uint8_t Reserved136[56];
};
static_assert(sizeof(RingHeader) == RING_HEADER_SIZE);
static_assert(offsetof(RingHeader, ProducedPosition) == 0);
static_assert(offsetof(RingHeader, ConsumedPosition) == 64);
static_assert(offsetof(RingHeader, SlotSize) == 128);
static_assert(offsetof(RingHeader, SlotCount) == 132);

constexpr std::uint32_t RingSlotIndex(std::uint64_t position) {
  return static_cast<std::uint32_t>(position % RING_SLOT_COUNT);
}

// Byte offset of a position's slot from the start of the ring (its header).
constexpr std::uint64_t RingSlotOffset(std::uint64_t position, std::uint32_t slotSize) {
  return RING_HEADER_SIZE + static_cast<std::uint64_t>(RingSlotIndex(position)) * slotSize;
}

// Bytes of a ring as mapped into a process: header and slots (never the send ring's spare bytes).
constexpr std::uint64_t RingMappedSize(std::uint32_t slotSize) {
  return static_cast<std::uint64_t>(slotSize) * RING_SLOT_COUNT + RING_HEADER_SIZE;
}

// Reply of IOCTL_MAP_RX_RING and IOCTL_MAP_TX_RING. The request succeeds even
// when nothing was mapped: only Status 0 with a non-zero address is a mapping.
struct RingMapping {
  std::uint64_t UserAddress;
  std::uint32_t MappedSize;
  std::uint32_t SlotSize;
  std::uint32_t SlotCount;
  std::uint32_t Status;  // NTSTATUS of the mapping
};
static_assert(sizeof(RingMapping) == 24);
static_assert(offsetof(RingMapping, UserAddress) == 0);
static_assert(offsetof(RingMapping, MappedSize) == 8);
static_assert(offsetof(RingMapping, SlotSize) == 12);
static_assert(offsetof(RingMapping, SlotCount) == 16);
static_assert(offsetof(RingMapping, Status) == 20);

// Reply of IOCTL_READ_STREAM_STATUS: entry i < MAX_RX_STREAMS describes
// receive-stream slot i, the rest stay zero. Packed to 4 so that the 64-bit
// reserved field at 1728 does not pad the record to 1744 bytes.
#pragma pack(push, 4)
struct StreamStatus {
  char SessionName[STREAM_STATUS_ENTRIES][STREAM_SESSION_NAME_SIZE];  // NUL-terminated, at most 99 chars
  std::uint32_t GroupAddress[STREAM_STATUS_ENTRIES];                  // host byte order; 0 = no stream
  std::uint32_t Channels[STREAM_STATUS_ENTRIES];
  std::uint64_t Reserved1728;
  std::uint32_t Reserved1736;
};
#pragma pack(pop)
static_assert(sizeof(StreamStatus) == 1740);
static_assert(offsetof(StreamStatus, SessionName) == 0);
static_assert(offsetof(StreamStatus, GroupAddress) == 1600);
static_assert(offsetof(StreamStatus, Channels) == 1664);
static_assert(offsetof(StreamStatus, Reserved1728) == 1728);
static_assert(offsetof(StreamStatus, Reserved1736) == 1736);

// Head of the reply of IOCTL_QUERY_BINDING, written over the index that the
// request carried. The adapter's device name (UTF-16, exactly what
// IOCTL_OPEN_DEVICE expects) follows at NameOffset, then its friendly name at
// DescriptionOffset, each with a zero u16 after it.
struct BindingInfo {
  std::uint32_t Index;
  std::uint32_t NameOffset;  // sizeof(BindingInfo)
  std::uint32_t NameLength;  // bytes, without terminator
  std::uint32_t DescriptionOffset;
  std::uint32_t DescriptionLength;  // bytes, without terminator
  std::uint32_t Flags;              // the binding's flags word: BINDING_STATE_*, BINDING_FLAG_*
};
static_assert(sizeof(BindingInfo) == 24);
static_assert(offsetof(BindingInfo, Index) == 0);
static_assert(offsetof(BindingInfo, NameOffset) == 4);
static_assert(offsetof(BindingInfo, NameLength) == 8);
static_assert(offsetof(BindingInfo, DescriptionOffset) == 12);
static_assert(offsetof(BindingInfo, DescriptionLength) == 16);
static_assert(offsetof(BindingInfo, Flags) == 20);

// Head of the record of IOCTL_QUERY_OID_VALUE and IOCTL_SET_OID_VALUE. The
// OID's value (Data) follows at OID_VALUE_DATA_OFFSET and runs to the end of
// the request's buffer; a query writes it in place.
struct OidValueRecord {
  std::uint32_t Oid;
  std::uint32_t PortNumber;
};
inline constexpr std::uint32_t OID_VALUE_DATA_OFFSET = 8;
// Smallest buffer either code accepts: the head and four bytes of value.
inline constexpr std::uint32_t OID_VALUE_RECORD_MIN_SIZE = 12;
static_assert(sizeof(OidValueRecord) == OID_VALUE_DATA_OFFSET);
static_assert(offsetof(OidValueRecord, Oid) == 0);
static_assert(offsetof(OidValueRecord, PortNumber) == 4);

// Head of the reply that completes IOCTL_WAIT_STATUS_INDICATION; the
// indication's status buffer follows at DataOffset.
struct StatusIndicationRecord {
  std::uint32_t StatusCode;  // NDIS status code of the indication
  std::uint32_t DataOffset;  // always STATUS_INDICATION_DATA_OFFSET
  std::uint32_t DataSize;
};
inline constexpr std::uint32_t STATUS_INDICATION_DATA_OFFSET = 12;
static_assert(sizeof(StatusIndicationRecord) == STATUS_INDICATION_DATA_OFFSET);
static_assert(offsetof(StatusIndicationRecord, StatusCode) == 0);
static_assert(offsetof(StatusIndicationRecord, DataOffset) == 4);
static_assert(offsetof(StatusIndicationRecord, DataSize) == 8);

}  // namespace wendrix
