#pragma once
// Placement of one accepted RTP packet in the receive ring: the sequence
// step that moves the stream on, and the copy of its payload.

#include <cstdint>

#include "RingView.h"
#include "RxStreamRules.h"
#include "StreamSlots.h"

namespace wendrix {

// Moves stream `index` to the position of an RTP packet with this sequence
// number. A stream's first packet is placed one position after the most
// advanced stream. Later packets move it by their sequence distance; a repeat,
// a late packet or a jump of 32768 or more leaves it and returns false. The
// stream's block is zeroed in the slots that lost packets skip (at most the
// whole ring), so the audio thread plays silence there instead of the audio of
// one ring cycle earlier; the caller publishes only after this returns.
bool AdvanceRxStream(RxStreamSlot* slots, std::uint32_t index, std::uint16_t sequence, const RingView& ring,
                     const RxBlock& block);

// Silences the block of every other stream in the slots of the positions
// (previousMost, most] that an accepted packet has just opened as the most
// advanced one (at most the whole ring). No other stream has reached those
// positions yet; one that lags RX_PUBLISH_WINDOW behind is published past
// them, and the audio thread would otherwise decode what that stream wrote
// there one ring cycle (2.5 s) earlier, over and over once its sender is
// gone. The caller publishes only after this returns.
void SilenceOtherStreamsAhead(const RxStreamSlot* slots, std::uint32_t index, std::uint64_t previousMost,
                              std::uint64_t most, std::uint32_t samplesPerPacket, const RingView& ring);

// Copies the packet's payload into the stream's block of its current slot.
void CopyRxPayload(const RxStreamSlot& stream, const RingView& ring, const RxBlock& block,
                   const std::uint8_t* payload);

}  // namespace wendrix
