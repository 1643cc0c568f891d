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
  // The sequence number that confirms a jump as the sender's restart: the one
  // after the jump (RFC 3550 A.1 bad_seq); RX_NO_BAD_SEQUENCE when none.
  std::uint32_t BadSequence;
  // The one sender the stream follows, from its first placed packet.
  std::uint32_t SenderLatched;  // 0: the next placed packet's sender is taken
  std::uint32_t SenderAddress;  // IPv4 source, host order
  std::uint32_t SenderSsrc;
  std::uint64_t SenderHeardAt;  // KeQueryInterruptTime of its last placed packet
  // A new SSRC from the sender's address on probation, and the sequence number
  // that confirms it as the sender's restart (RFC 3550 A.1 MIN_SEQUENTIAL);
  // RX_NO_BAD_SEQUENCE when none.
  std::uint32_t CandidateSsrc;
  std::uint32_t CandidateSequence;
  std::uint64_t RetiredSsrc;  // the SSRC a restart replaced; RX_NO_SSRC when none
  // The announcement in force: SAP originating source (host order) and message identifier hash.
  std::uint32_t AnnouncerOrigin;
  std::uint32_t AnnouncerHash;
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
