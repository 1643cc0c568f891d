/*
 * Checks how a received packet moves its stream forward in the shared ring and which bytes change
 * on the way. Receive runs the steps in their required order: LocateRxBlock finds the stream's
 * part of a slot, AdvanceRxStream accepts or refuses the sequence number and moves the position,
 * and CopyRxPayload writes the samples. BlockIs then reads the ring back, where marker bytes mean
 * untouched, zeros mean silence and a fill value means payload. The last test calls
 * SilenceOtherStreamsAhead directly, with the positions passed in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "RxPacketStep.h"

namespace wendrix {
namespace {

using Table = std::array<RxStreamSlot, MAX_RX_STREAMS>;

// A receive ring of two 8-channel streams at 48 kHz, filled with a marker so
// that every byte the step writes shows.
class RxPacketStepTest : public ::testing::Test {
 protected:
  // 8 channels of 24 samples at 3 bytes each, 576 bytes; two such blocks make a slot of 1152.
  static constexpr std::uint32_t kBlock = 8 * 24 * 3;
  static constexpr std::uint8_t kOld = 0xAA;

  // The slot count is widened first so that the size is computed in 64 bits. ring_ keeps a pointer
  // into this vector, so the vector must not be resized afterwards; refilling it is fine.
  RxPacketStepTest() : memory_(RING_HEADER_SIZE + std::uint64_t{RING_SLOT_COUNT} * 2 * kBlock, kOld) {
    ring_ = RingView{memory_.data(), 2 * kBlock, RING_SLOT_COUNT};
    streams_[0].GroupAddress = 0xEF450114;
    streams_[0].Channels = 8;
    streams_[0].SamplesPerPacket = 24;
    // The copy takes over channels and samples, so both blocks are 576 bytes: stream 0 at offset
    // 0, stream 1 at 576.
    streams_[1] = streams_[0];
    streams_[1].GroupAddress = 0xEF450115;
  }

  RxBlock Block(std::uint32_t index) {
    RxBlock block{};
    EXPECT_TRUE(LocateRxBlock(streams_.data(), index, 24, ring_.SlotSize, &block));
    return block;
  }

  bool Receive(std::uint32_t index, std::uint16_t sequence, std::uint8_t fill) {
    const RxBlock block = Block(index);
    // A refused packet ends here, before a payload is written. The advance must precede the copy
    // because the copy goes to the slot the stream has just been moved to.
    if (!AdvanceRxStream(streams_.data(), index, sequence, ring_, block)) return false;
    std::vector<std::uint8_t> payload(block.Length, fill);
    CopyRxPayload(streams_[index], ring_, block, payload.data());
    return true;
  }

  // Every byte of stream `index`'s block in ring slot `slot` equals `value`.
  bool BlockIs(std::uint32_t slot, std::uint32_t index, std::uint8_t value) {
    const RxBlock block = Block(index);
    const std::uint8_t* p = RingSlotBytes(ring_, slot, block.Offset);
    // A block of length 0 would match whatever value is asked for, so the result means something
    // only while Block finds a real length.
    for (std::uint64_t i = 0; i < block.Length; ++i) {
      if (p[i] != value) return false;
    }
    return true;
  }

  std::vector<std::uint8_t> memory_;
  RingView ring_{};
  Table streams_{};
};

TEST_F(RxPacketStepTest, FirstPacketsArePlacedAfterTheMostAdvancedStream) {
  // A stream at position 0 has no sequence to compare with, so 7000 is not taken as a jump: the
  // packet goes one past the most advanced position, 0 + 1.
  ASSERT_TRUE(Receive(0, 7000, 1));
  EXPECT_EQ(streams_[0].Position, 1u);
  EXPECT_EQ(streams_[0].RingIndex, 1u);
  EXPECT_TRUE(BlockIs(1, 0, 1));
  EXPECT_TRUE(BlockIs(1, 1, kOld));

  // Position and RingIndex are set together because the index has to stay the position modulo the
  // slot count. Stream 1 then starts at 500 + 1, whatever its own sequence number.
  streams_[0].Position = 500;
  streams_[0].RingIndex = 500;
  ASSERT_TRUE(Receive(1, 9, 2));
  EXPECT_EQ(streams_[1].Position, 501u);
  EXPECT_EQ(streams_[1].RingIndex, 501u);
  EXPECT_EQ(streams_[1].LastSequence, 9u);
  EXPECT_TRUE(BlockIs(501, 1, 2));
  EXPECT_TRUE(BlockIs(501, 0, kOld));
}

TEST_F(RxPacketStepTest, SequenceTableMovesThePosition) {
  struct Case {
    const char* what;
    std::uint16_t last;
    std::uint16_t next;
    bool accepted;
    std::uint64_t position;
  };
  const Case cases[] = {
      {"next", 100, 101, true, 11},
      {"repeat", 100, 100, false, 10},
      {"late", 100, 98, false, 10},
      {"wrap 65535 to 0", 65535, 0, true, 11},
      {"two lost", 100, 103, true, 13},
      {"jump of 32768", 100, 32868, false, 10},
      {"jump of 32767", 100, 32867, true, 10 + 32767},
  };
  for (const Case& c : cases) {
    // The position is not 0, so the packet is judged by its sequence number and not placed as a
    // first one.
    streams_[0].Position = 10;
    streams_[0].RingIndex = 10;
    streams_[0].LastSequence = c.last;
    EXPECT_EQ(Receive(0, c.next, 3), c.accepted) << c.what;
    EXPECT_EQ(streams_[0].Position, c.position) << c.what;
    // The largest jump gives 10 + 32767 = 32777, which is slot 2777 of 5000.
    EXPECT_EQ(streams_[0].RingIndex, c.position % RING_SLOT_COUNT) << c.what;
    // A refused packet must leave the last sequence alone, or a late one would make the next good
    // packet look like a loss.
    EXPECT_EQ(streams_[0].LastSequence, c.accepted ? c.next : c.last) << c.what;
  }
}

TEST_F(RxPacketStepTest, LostPacketsLeaveSilenceNotOldAudio) {
  streams_[0].Position = 4998;
  streams_[0].RingIndex = 4998;
  streams_[0].LastSequence = 100;
  ASSERT_TRUE(Receive(0, 104, 5));  // 101..103 lost: positions 4999, 5000, 5001
  // 104 - 100 moves the stream by 4, from 4998 to 5002, which is slot 2 after the wrap at 5000.
  EXPECT_EQ(streams_[0].Position, 5002u);
  EXPECT_EQ(streams_[0].RingIndex, 2u);
  for (std::uint32_t slot : {4999u, 0u, 1u}) {
    EXPECT_TRUE(BlockIs(slot, 0, 0)) << slot;
    EXPECT_TRUE(BlockIs(slot, 1, kOld)) << "the other stream's block is untouched in " << slot;
  }
  EXPECT_TRUE(BlockIs(2, 0, 5));
  // The slots on both sides of the range keep the marker, so the silencing neither starts one
  // early nor runs one past the packet.
  EXPECT_TRUE(BlockIs(4998, 0, kOld));
  EXPECT_TRUE(BlockIs(3, 0, kOld));
}

TEST_F(RxPacketStepTest, SkipLongerThanTheRingSilencesEverySlotOnce) {
  streams_[1].Position = 10;
  streams_[1].RingIndex = 10;
  streams_[1].LastSequence = 0;
  ASSERT_TRUE(Receive(1, 30000, 6));
  EXPECT_EQ(streams_[1].Position, 30010u);
  for (std::uint32_t slot = 0; slot < RING_SLOT_COUNT; ++slot) {
    // 10 + 30000 = 30010 falls on slot 10 again. That slot holds the payload, so the silencing
    // must not wipe it after the copy.
    ASSERT_TRUE(BlockIs(slot, 1, slot == 30010 % RING_SLOT_COUNT ? 6 : 0)) << slot;
    ASSERT_TRUE(BlockIs(slot, 0, kOld)) << slot;
  }
  // The header lies in front of the slots, so a wrong wrap to slot 0 would show here.
  for (std::uint32_t i = 0; i < RING_HEADER_SIZE; ++i) ASSERT_EQ(memory_[i], kOld);
}

TEST_F(RxPacketStepTest, OpenedPositionsSilenceOnlyTheOtherStreams) {
  struct Case {
    const char* what;
    std::uint64_t previousMost;
    std::uint64_t most;
    std::vector<std::uint32_t> silenced;  // slots whose stream 1 block is zeroed
  };
  // The positions after previousMost up to and including most are silenced: 10 to 13 gives 11, 12
  // and 13, and 4998 to 5001 gives slots 4999, 0 and 1.
  const Case cases[] = {
      {"no new position", 10, 10, {}},
      {"three new positions", 10, 13, {11, 12, 13}},
      {"across the end of the ring", 4998, 5001, {4999, 0, 1}},
  };
  for (const Case& c : cases) {
    // Without the refill, zeros from the case before would pass for silence of this one.
    std::fill(memory_.begin(), memory_.end(), kOld);
    SilenceOtherStreamsAhead(streams_.data(), 0, c.previousMost, c.most, 24, ring_);
    for (std::uint32_t slot = 0; slot < RING_SLOT_COUNT; ++slot) {
      const bool silenced = std::find(c.silenced.begin(), c.silenced.end(), slot) != c.silenced.end();
      ASSERT_TRUE(BlockIs(slot, 1, silenced ? 0 : kOld)) << c.what << ", slot " << slot;
      ASSERT_TRUE(BlockIs(slot, 0, kOld)) << c.what << ": the advancing stream's own block, slot " << slot;
    }
  }
  // A jump longer than the ring silences every slot once, and nothing else.
  std::fill(memory_.begin(), memory_.end(), kOld);
  // 40000 new positions are eight rounds of the 5000 slots, so stream 1 has no block left with old
  // bytes.
  SilenceOtherStreamsAhead(streams_.data(), 0, 7, 7 + 40000, 24, ring_);
  for (std::uint32_t slot = 0; slot < RING_SLOT_COUNT; ++slot) ASSERT_TRUE(BlockIs(slot, 1, 0)) << slot;
  for (std::uint32_t i = 0; i < RING_HEADER_SIZE; ++i) ASSERT_EQ(memory_[i], kOld);
}

}  // namespace
}  // namespace wendrix
