/*
 * Turns an RTP sequence number into a ring position for one stream, silences the blocks that
 * nobody has written for the positions passed, and copies the payload. AdvanceRxStream must have
 * accepted the packet before CopyRxPayload runs, since the copy goes to the RingIndex set there.
 */
#include "RxPacketStep.h"

#include "KernelMemory.h"

namespace wendrix {

namespace {

// Starts behind the last written slot and wraps: in a ring of 8 slots, lastIndex 6 and skipped 3
// clear slots 7, 0 and 1.
void ZeroSkippedBlocks(const RingView& ring, std::uint32_t lastIndex, std::uint32_t skipped,
                       const RxBlock& block) {
  if (block.Length == 0) return;
  const std::uint32_t count = skipped < ring.SlotCount ? skipped : ring.SlotCount;
  for (std::uint32_t i = 1; i <= count; ++i) {
    const std::uint32_t slotIndex =
        static_cast<std::uint32_t>((std::uint64_t{lastIndex} + i) % ring.SlotCount);
    ZeroBytes(RingSlotBytes(ring, slotIndex, block.Offset), block.Length);
  }
}

}  // namespace

bool AdvanceRxStream(RxStreamSlot* slots, std::uint32_t index, std::uint16_t sequence, const RingView& ring,
                     const RxBlock& block) {
  RxStreamSlot& stream = slots[index];
  if (stream.Position != 0) {
    // The distance survives the 16-bit wrap: from 65534 to 1 it is 3, so two skipped slots are
    // zeroed and the position grows by 3.
    const std::int32_t delta = SequenceDelta(stream.LastSequence, sequence);
    if (delta <= 0) return false;
    ZeroSkippedBlocks(ring, stream.RingIndex, static_cast<std::uint32_t>(delta - 1), block);
    stream.Position += static_cast<std::uint32_t>(delta);
  } else {
    stream.Position = MostAdvancedPosition(slots) + 1;
  }
  // Derived from the position rather than stepped, so the index can never
  // leave the ring whatever the slot held before.
  stream.RingIndex = static_cast<std::uint32_t>(stream.Position % ring.SlotCount);
  stream.LastSequence = sequence;
  return true;
}

void SilenceOtherStreamsAhead(const RxStreamSlot* slots, std::uint32_t index, std::uint64_t previousMost,
                              std::uint64_t most, std::uint32_t samplesPerPacket, const RingView& ring) {
  if (most <= previousMost) return;
  const std::uint64_t opened = most - previousMost;
  const std::uint32_t count = opened < ring.SlotCount ? static_cast<std::uint32_t>(opened) : ring.SlotCount;
  for (std::uint32_t other = 0; other < MAX_RX_STREAMS; ++other) {
    if (other == index || slots[other].GroupAddress == 0) continue;
    RxBlock block{};
    if (!LocateRxBlock(slots, other, samplesPerPacket, ring.SlotSize, &block) || block.Length == 0) continue;
    for (std::uint32_t i = 0; i < count; ++i) {
      // Walks down from the newest position: previousMost 100 and most 103 clear 103, 102 and 101.
      // Since i stays below `opened`, the subtraction cannot wrap.
      const auto slotIndex = static_cast<std::uint32_t>((most - i) % ring.SlotCount);
      ZeroBytes(RingSlotBytes(ring, slotIndex, block.Offset), block.Length);
    }
  }
}

// The caller has checked that the payload holds at least block.Length bytes.
void CopyRxPayload(const RxStreamSlot& stream, const RingView& ring, const RxBlock& block,
                   const std::uint8_t* payload) {
  CopyBytes(RingSlotBytes(ring, stream.RingIndex, block.Offset), payload, block.Length);
}

}  // namespace wendrix
