#pragma once
// The decisions of the RTP receive path over the receive-stream table: where a
// packet goes, how far the ring is published, when the audio thread is woken
// and where each stream's block lies in a slot. Pure functions: the receive
// path applies them under the binding's data-path lock.

#include <cstdint>

#include "StreamSlots.h"

namespace wendrix {

constexpr std::uint32_t SIGNAL_STALL_LIMIT = 6;
constexpr std::uint32_t NO_RX_STREAM = 0xFFFFFFFFu;

// Index of the first slot with this group (host order), or NO_RX_STREAM.
std::uint32_t FindRxStreamIndex(const RxStreamSlot* slots, std::uint32_t group);

// Index of the lowest slot that has a group, or NO_RX_STREAM.
std::uint32_t FirstActiveRxStream(const RxStreamSlot* slots);

// Sequence distance from the last accepted packet as a signed 16-bit number:
// above 0 moves the stream on; 0 or below (repeat, late, or a jump of 32768 or
// more) leaves it.
std::int32_t SequenceDelta(std::uint32_t lastSequence, std::uint16_t sequence);

std::uint64_t MostAdvancedPosition(const RxStreamSlot* slots);

// The smallest position among the streams within RX_PUBLISH_WINDOW of the most
// advanced one; a stream further behind no longer holds the ring back.
std::uint64_t PublishedPosition(const RxStreamSlot* slots);

// Whether every stream has delivered beyond the consumer's position; a stream
// that has not blocks the wake-up for at most SIGNAL_STALL_LIMIT decisions.
// Updates the stall counts.
bool DecideSignal(RxStreamSlot* slots, std::uint64_t consumedPosition);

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
bool LocateRxBlock(const RxStreamSlot* slots, std::uint32_t index, std::uint32_t samplesPerPacket,
                   std::uint64_t slotSize, RxBlock* block);

}  // namespace wendrix
