#pragma once
// The rules of the RTP receive step over the receive-stream table: which
// stream a packet belongs to, where its block lies in a slot, how far a
// sequence number moves it, how far the ring is published and when the audio
// thread is woken. Pure and inline: the receive step (ReceivePath.cpp) applies
// them under the binding's data-path lock, once per packet.

#include <cstdint>

#include "StreamSlots.h"

namespace wendrix {

constexpr std::uint32_t SIGNAL_STALL_LIMIT = 6;
constexpr std::uint32_t NO_RX_STREAM = 0xFFFFFFFFu;
// Packets that may arrive late without being taken for a jump back (RFC 3550 A.1 MAX_MISORDER).
constexpr std::int32_t RX_MISORDER_LIMIT = 100;
// Sequence numbers ahead below which a packet follows lost ones and is taken
// at once; a larger jump waits for its confirmation (RFC 3550 A.1 MAX_DROPOUT).
constexpr std::int32_t RX_DROPOUT_LIMIT = 3000;
// Above every sequence number: no packet confirms a jump (RFC 3550 A.1, RTP_SEQ_MOD + 1).
constexpr std::uint32_t RX_NO_BAD_SEQUENCE = 0x10001;
// Above every SSRC: none retired.
constexpr std::uint64_t RX_NO_SSRC = 0x1'0000'0000;
// How long a stream's sender must be silent before another host is taken: one
// second, in KeQueryInterruptTime units (100 ns).
constexpr std::uint64_t RX_SENDER_SILENCE = 10'000'000;

// Index of the first slot with this group (host order), or NO_RX_STREAM.
inline std::uint32_t FindRxStreamIndex(const RxStreamSlot* slots, std::uint32_t group) {
  if (group == 0) return NO_RX_STREAM;
  for (std::uint32_t i = 0; i < MAX_RX_STREAMS; ++i) {
    if (slots[i].GroupAddress == group) return i;
  }
  return NO_RX_STREAM;
}

// Index of the lowest slot that has a group, or NO_RX_STREAM.
inline std::uint32_t FirstActiveRxStream(const RxStreamSlot* slots) {
  for (std::uint32_t i = 0; i < MAX_RX_STREAMS; ++i) {
    if (slots[i].GroupAddress != 0) return i;
  }
  return NO_RX_STREAM;
}

// Sequence distance from the last accepted packet, taken as a signed 16-bit
// number so that it runs on across the wrap from 65535 to 0: above 0 moves the
// stream on; 0 or below (repeat, late, or a jump of 32768 or more) leaves it.
inline std::int32_t SequenceDelta(std::uint32_t lastSequence, std::uint16_t sequence) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - lastSequence));
}

// Where the next packet of a stream that has a position goes, as RFC 3550
// A.1 judges a sequence number. A packet less than RX_DROPOUT_LIMIT ahead
// follows lost ones and is placed at once: at its place in time (the lost
// ones between stay silence) when that opens at most RX_RESYNC_SLOTS new
// positions and the ring has not gone round past it, else next to the most
// advanced position. A repeat or a packet less than RX_MISORDER_LIMIT late is
// dropped; any other number is a jump, dropped unless it is the one after the
// last jump, which confirms it as the sender's restart, placed next to the
// most advanced position. False to drop the packet.
inline bool PlaceBySequence(RxStreamSlot* stream, std::uint16_t sequence, std::uint64_t opened,
                            std::uint32_t slotCount, std::uint64_t* position) {
  const std::int32_t delta = SequenceDelta(stream->LastSequence, sequence);
  if (delta > 0 && delta < RX_DROPOUT_LIMIT) {
    const std::uint64_t target = stream->Position + static_cast<std::uint64_t>(delta);
    const bool keepsPlace = target <= opened + RX_RESYNC_SLOTS && target + slotCount > opened;
    *position = keepsPlace ? target : opened + 1;
    return true;
  }
  if (delta <= 0 && delta > -RX_MISORDER_LIMIT) return false;
  if (sequence != stream->BadSequence) {
    stream->BadSequence = static_cast<std::uint16_t>(sequence + 1);
    return false;
  }
  stream->BadSequence = RX_NO_BAD_SEQUENCE;
  *position = opened + 1;
  return true;
}

// Whether the stream's sender has placed a packet within RX_SENDER_SILENCE of now.
inline bool SenderAlive(const RxStreamSlot& stream, std::uint64_t now) {
  return stream.SenderLatched != 0 && now - stream.SenderHeardAt < RX_SENDER_SILENCE;
}

// A packet from source and ssrc: of the stream's sender; of a new one (none
// yet, or the old one has gone silent); of the sender restarted; or foreign.
// A new SSRC from the sender's address is on probation, as RFC 3550 A.1 takes
// a new source: its first packet is dropped and remembered, and its next in
// sequence is the sender's restart. Packets of the old SSRC between the two
// leave the probation alone (RFC 3550 keeps each source's state apart): its
// last ones may still be on their way. Once the stream follows the new SSRC
// the old one is foreign while the sender is alive, so that two live SSRCs of
// one host cannot take the stream from each other in turn. Another host is
// foreign while the sender is alive. New and Restart leave the stream
// following the packet's sender.
enum class RxSender { Latched, New, Restart, Foreign };
inline RxSender JudgeSender(RxStreamSlot* stream, std::uint32_t source, std::uint32_t ssrc,
                            std::uint16_t sequence, std::uint64_t now) {
  if (stream->SenderLatched != 0 && stream->SenderAddress == source && stream->SenderSsrc == ssrc) {
    return RxSender::Latched;
  }
  RxSender sender = RxSender::New;
  if (SenderAlive(*stream, now)) {
    if (stream->SenderAddress != source || stream->RetiredSsrc == ssrc) return RxSender::Foreign;
    if (stream->CandidateSsrc != ssrc || stream->CandidateSequence != sequence) {
      stream->CandidateSsrc = ssrc;
      stream->CandidateSequence = static_cast<std::uint16_t>(sequence + 1);
      return RxSender::Foreign;
    }
    sender = RxSender::Restart;
  }
  stream->RetiredSsrc = sender == RxSender::Restart ? stream->SenderSsrc : RX_NO_SSRC;
  stream->CandidateSequence = RX_NO_BAD_SEQUENCE;
  stream->SenderLatched = 1;
  stream->SenderAddress = source;
  stream->SenderSsrc = ssrc;
  return sender;
}

inline std::uint64_t MostAdvancedPosition(const RxStreamSlot* slots) {
  std::uint64_t most = 0;
  for (std::uint32_t i = 0; i < MAX_RX_STREAMS; ++i) {
    if (slots[i].GroupAddress != 0 && slots[i].Position > most) most = slots[i].Position;
  }
  return most;
}

// The smallest position among the streams within RX_PUBLISH_WINDOW of the most
// advanced one; a stream further behind no longer holds the ring back.
inline std::uint64_t PublishedPosition(const RxStreamSlot* slots) {
  const std::uint64_t most = MostAdvancedPosition(slots);
  std::uint64_t published = most;
  for (std::uint32_t i = 0; i < MAX_RX_STREAMS; ++i) {
    const RxStreamSlot& slot = slots[i];
    if (slot.GroupAddress == 0 || most - slot.Position >= RX_PUBLISH_WINDOW) continue;
    if (slot.Position < published) published = slot.Position;
  }
  return published;
}

// Whether every stream has delivered beyond the consumer's position; a stream
// that has not blocks the wake-up for at most SIGNAL_STALL_LIMIT decisions.
// Updates the stall counts.
inline bool DecideSignal(RxStreamSlot* slots, std::uint64_t consumedPosition) {
  bool anyActive = false;
  for (std::uint32_t i = 0; i < MAX_RX_STREAMS; ++i) {
    RxStreamSlot& slot = slots[i];
    if (slot.GroupAddress == 0) continue;
    anyActive = true;
    if (slot.Position > consumedPosition) {
      slot.StallCount = 0;
      continue;
    }
    slot.StallCount += 1;
    if (slot.StallCount <= SIGNAL_STALL_LIMIT) return false;
    slot.StallCount = 0;
  }
  return anyActive;
}

// Bytes of a block of `channels` channels at `samples` samples per packet;
// false for a format that describes no block.
inline bool RxBlockBytes(std::int32_t channels, std::int64_t samples, std::uint64_t* bytes) {
  if (channels < 0 || samples < 0) return false;
  *bytes = static_cast<std::uint64_t>(channels) * static_cast<std::uint64_t>(samples) * 3;
  return true;
}

// Where the block of stream `index` lies in a slot of `slotSize` bytes, in 64
// bits: its offset is the span that the active lower streams reserve at the
// driver-wide samples per packet, its length the stream's own. False when the
// block does not fit: outside the slot, a format that does not describe a
// block (negative values), or more samples per packet than the driver-wide
// value (it would overlap the next stream's block).
struct RxBlock {
  std::uint64_t Offset;
  std::uint64_t Length;
};
inline bool LocateRxBlock(const RxStreamSlot* slots, std::uint32_t index, std::uint32_t samplesPerPacket,
                          std::uint64_t slotSize, RxBlock* block) {
  const RxStreamSlot& stream = slots[index];
  if (stream.SamplesPerPacket > static_cast<std::int64_t>(samplesPerPacket)) return false;
  std::uint64_t length = 0;
  if (!RxBlockBytes(stream.Channels, stream.SamplesPerPacket, &length)) return false;
  // Every term is below 2^31 * 48 * 3, so the sum of seven cannot wrap; each is
  // still checked against the slot so that the result stays meaningful.
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < index; ++i) {
    if (slots[i].GroupAddress == 0) continue;
    std::uint64_t span = 0;
    if (!RxBlockBytes(slots[i].Channels, samplesPerPacket, &span) || span > slotSize) return false;
    offset += span;
  }
  if (offset > slotSize || length > slotSize - offset) return false;
  block->Offset = offset;
  block->Length = length;
  return true;
}

}  // namespace wendrix
