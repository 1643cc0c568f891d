/*
 * Pure lookups and arithmetic over a table of MAX_RX_STREAMS slots, in which a group address of 0
 * marks a free slot that takes part in no result. MostAdvancedPosition is the reference that
 * PublishedPosition measures the other streams against. No lock is taken here, so the caller must
 * keep the table still during a call. DecideSignal is the one function that writes to the slots.
 */
#include "RxStreamRules.h"

namespace wendrix {

std::uint32_t FindRxStreamIndex(const RxStreamSlot* slots, std::uint32_t group) {
  // Free slots hold group 0, so without this test a search for 0 would return the first free slot
  // as a match.
  if (group == 0) return NO_RX_STREAM;
  for (std::uint32_t i = 0; i < MAX_RX_STREAMS; ++i) {
    if (slots[i].GroupAddress == group) return i;
  }
  return NO_RX_STREAM;
}

std::uint32_t FirstActiveRxStream(const RxStreamSlot* slots) {
  for (std::uint32_t i = 0; i < MAX_RX_STREAMS; ++i) {
    if (slots[i].GroupAddress != 0) return i;
  }
  return NO_RX_STREAM;
}

std::int32_t SequenceDelta(std::uint32_t lastSequence, std::uint16_t sequence) {
  // The cut to 16 bits makes the difference modulo 65536: last 65535 and packet 2 give 3, last 2
  // and packet 65535 give -3.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - lastSequence));
}

std::uint64_t MostAdvancedPosition(const RxStreamSlot* slots) {
  std::uint64_t most = 0;
  for (std::uint32_t i = 0; i < MAX_RX_STREAMS; ++i) {
    if (slots[i].GroupAddress != 0 && slots[i].Position > most) most = slots[i].Position;
  }
  return most;
}

std::uint64_t PublishedPosition(const RxStreamSlot* slots) {
  const std::uint64_t most = MostAdvancedPosition(slots);
  std::uint64_t published = most;
  for (std::uint32_t i = 0; i < MAX_RX_STREAMS; ++i) {
    const RxStreamSlot& slot = slots[i];
    // No active slot lies above `most`, so the unsigned subtraction cannot wrap for one. With no
    // active slot at all the result is 0.
    if (slot.GroupAddress == 0 || most - slot.Position >= RX_PUBLISH_WINDOW) continue;
    if (slot.Position < published) published = slot.Position;
  }
  return published;
}

bool DecideSignal(RxStreamSlot* slots, std::uint64_t consumedPosition) {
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
    // The early return leaves the counts of later slots untouched. At a limit of 6, a stalled
    // stream refuses six decisions; on the seventh its count restarts at 0 and the later slots are
    // judged.
    if (slot.StallCount <= SIGNAL_STALL_LIMIT) return false;
    slot.StallCount = 0;
  }
  return anyActive;
}

namespace {

// Bytes of a block of `channels` channels at `samples` samples per packet;
// false for a format that describes no block.
bool BlockBytes(std::int32_t channels, std::int64_t samples, std::uint64_t* bytes) {
  if (channels < 0 || samples < 0) return false;
  *bytes = static_cast<std::uint64_t>(channels) * static_cast<std::uint64_t>(samples) * 3;
  return true;
}

}  // namespace

bool LocateRxBlock(const RxStreamSlot* slots, std::uint32_t index, std::uint32_t samplesPerPacket,
                   std::uint64_t slotSize, RxBlock* block) {
  const RxStreamSlot& stream = slots[index];
  // A negative sample count passes this comparison and is refused by BlockBytes instead.
  if (stream.SamplesPerPacket > static_cast<std::int64_t>(samplesPerPacket)) return false;
  std::uint64_t length = 0;
  if (!BlockBytes(stream.Channels, stream.SamplesPerPacket, &length)) return false;
  // Every term is below 2^31 * 48 * 3, so the sum of seven cannot wrap; each is
  // still checked against the slot so that the result stays meaningful.
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < index; ++i) {
    // Free slots reserve nothing, so freeing a lower slot moves the blocks of the later ones down.
    if (slots[i].GroupAddress == 0) continue;
    std::uint64_t span = 0;
    if (!BlockBytes(slots[i].Channels, samplesPerPacket, &span) || span > slotSize) return false;
    offset += span;
  }
  // Testing `offset` first keeps the subtraction from wrapping. With one lower stream of 2
  // channels at 48 samples the offset is 2 * 48 * 3 = 288, and a slot of 576 bytes leaves 288 for
  // this block.
  if (offset > slotSize || length > slotSize - offset) return false;
  block->Offset = offset;
  block->Length = length;
  return true;
}

}  // namespace wendrix
