#pragma once
// The binding's receive-stream and output-stream tables.

#include <cstdint>

#include "WendrixConstants.h"

namespace wendrix {

// One receive stream, learnt from its SAP announcement. The format fields come
// from the LAN and are not trusted by the receive path.
struct RxStreamSlot {
  std::int32_t PayloadType;
  std::int32_t SampleRate;
  std::int32_t Channels;
  std::int32_t PacketTimeUs;
  std::int32_t SamplesPerPacket;
  char* SessionName;           // pool tag "NAHC", owned by the slot
  std::uint32_t GroupAddress;  // host order; 0 = slot free
  std::uint32_t LastSequence;
  std::uint32_t StallCount;
  std::uint32_t RingIndex;
  std::uint64_t Position;  // of the last accepted packet; 0 = none yet
};

struct TxStreamSlot {
  std::uint32_t SampleRate;
  std::uint32_t Channels;
  std::uint32_t Destination;  // host order
  std::uint32_t RtpTimestamp;
  std::uint16_t RtpSequence;
  std::uint8_t Active;
};

}  // namespace wendrix
