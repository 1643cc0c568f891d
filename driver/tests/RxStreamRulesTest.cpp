/*
 * Checks the rules that decide on a received packet and on the ring's progress, using small
 * hand-built stream tables and no ring memory. SequenceDelta and PlaceBySequence turn a sequence
 * number into a position, and JudgeSender decides whether the packet's source may feed the stream
 * at all. PublishedPosition and DecideSignal work over the whole table, and LocateRxBlock derives
 * a stream's bytes within a slot from the channels of the streams below it. Some rules keep state
 * in the slot between calls, such as the stall count and a sender on probation, so the order of
 * calls matters in those tests.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "RxStreamRules.h"

namespace wendrix {
namespace {

using Table = std::array<RxStreamSlot, MAX_RX_STREAMS>;

// A group of 0 makes a free slot. Fields without a parameter start at zero, so tests that need a
// "none" marker in one of them set it themselves.
RxStreamSlot Stream(std::uint32_t group, std::uint64_t position, std::int32_t channels = 8,
                    std::int32_t samples = 24) {
  RxStreamSlot slot{};
  slot.GroupAddress = group;
  slot.Position = position;
  slot.Channels = channels;
  slot.SamplesPerPacket = samples;
  return slot;
}

TEST(SequenceDelta, Table) {
  struct Case {
    std::uint32_t last;
    std::uint16_t next;
    std::int32_t delta;
    const char* what;
  };
  // The difference is taken modulo 65536 and read as a signed 16-bit number: from 65534 to 2 it is
  // 4, and a distance of 32768 becomes -32768. Exactly half the range therefore counts as
  // backwards.
  const Case cases[] = {
      {100, 101, 1, "next"},
      {100, 103, 3, "two lost"},
      {100, 100, 0, "repeat"},
      {100, 99, -1, "late"},
      {65535, 0, 1, "wrap 65535 to 0"},
      {65534, 2, 4, "wrap with loss"},
      {0, 65535, -1, "late across the wrap"},
      {100, 100 + 32767, 32767, "largest forward jump"},
      {100, 100 + 32768, -32768, "jump of 32768 is not forward"},
      {0, 32768, -32768, "jump of 32768 from 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(SequenceDelta(c.last, c.next), c.delta) << c.what;
}

// One packet of a stream at `position` whose last sequence number was 1000,
// in a ring of 5000 slots whose most advanced position is `opened`.
TEST(PlaceBySequence, Table) {
  struct Case {
    const char* what;
    std::uint64_t position;
    std::uint64_t opened;
    std::uint16_t sequence;
    bool placed;
    std::uint64_t placedAt;
  };
  // The wanted place is position plus the sequence difference. It is used if it is at most 50 past
  // the most advanced position and less than 5000 behind it; otherwise the packet goes right after
  // the most advanced one. From 6000, sequence 2050 gives 7050 and stays, while 2051 gives 7051
  // and becomes 7001. From 1000, sequence 2001 gives 2001, which is 4999 behind 7000 and still
  // held. A difference of 0 or less, or of 3000 and more, places nothing.
  const Case cases[] = {
      {"next", 7000, 7000, 1001, true, 7001},
      {"49 lost: 50 new positions, the most the ring clears", 7000, 7000, 1050, true, 7050},
      {"50 lost: next to the most advanced", 7000, 7000, 1051, true, 7001},
      {"60 lost", 7000, 7000, 1061, true, 7001},
      {"200 lost", 7000, 7000, 1201, true, 7001},
      {"2000 lost", 7000, 7000, 3001, true, 7001},
      {"2998 lost, the largest gap taken at once", 7000, 7000, 3999, true, 7001},
      {"a jump of 3000 waits for its confirmation", 7000, 7000, 4000, false, 0},
      {"a jump of 32767 likewise", 7000, 7000, 1000 + 32767, false, 0},
      {"repeat", 7000, 7000, 1000, false, 0},
      {"late", 7000, 7000, 901, false, 0},
      {"a lagging stream keeps its place", 6000, 7000, 1061, true, 6061},
      {"up to the clearing bound", 6000, 7000, 2050, true, 7050},
      {"but not beyond it", 6000, 7000, 2051, true, 7001},
      {"a lagging stream's jump of 3000 waits for its confirmation", 2000, 7000, 4000, false, 0},
      {"the ring went round past the stream's place", 1000, 7000, 1001, true, 7001},
      {"the oldest place the ring still holds", 1000, 7000, 2001, true, 2001},
  };
  for (const Case& c : cases) {
    RxStreamSlot stream = Stream(1, c.position);
    stream.LastSequence = 1000;
    // Zero is a possible sequence number, so "no jump is waiting" needs its own marker; a first
    // jump must not be confirmed by a leftover value.
    stream.BadSequence = RX_NO_BAD_SEQUENCE;
    std::uint64_t position = 0;
    EXPECT_EQ(PlaceBySequence(&stream, c.sequence, c.opened, 5000, &position), c.placed) << c.what;
    // The output is compared only for a placed packet; the 0 in the refused rows is a filler.
    if (c.placed) {
      EXPECT_EQ(position, c.placedAt) << c.what;
    }
  }
}

// Packets in turn to a stream whose sender (kSender, SSRC A) last placed a
// packet at time 0, or to one without a sender.
TEST(JudgeSender, Table) {
  constexpr std::uint32_t kSender = 0xC0A80114, kOther = 0xC0A80163;
  constexpr std::uint32_t A = 0x1234, B = 0x5678, C = 0x9ABC;
  // The sender was last heard at 0, so a packet's time is also the length of the silence. This is
  // the last moment the sender counts as alive; at RX_SENDER_SILENCE itself it is silent.
  constexpr std::uint64_t kAlive = RX_SENDER_SILENCE - 1;
  using enum RxSender;
  struct Packet {
    std::uint32_t source;
    std::uint32_t ssrc;
    std::uint16_t sequence;
    std::uint64_t now;
    RxSender judged;
  };
  struct Case {
    const char* what;
    bool latched;
    std::vector<Packet> packets;
  };
  // While the sender is alive, a new SSRC from its own address needs two packets in sequence: 7 is
  // Foreign and 8 is Restart. A gap makes the later packet the new start, so 7, 9, 10 restarts at
  // 10. The SSRC that was replaced stays Foreign even in sequence, or two sources could take the
  // stream from each other in turns. Another address gets nowhere, even with the right SSRC. Once
  // the sender is silent, the next packet is New at once, without probation.
  const Case cases[] = {
      {"the sender", true, {{kSender, A, 101, kAlive, Latched}}},
      {"a new SSRC of the sender's host: the second packet in sequence is the restart",
       true,
       {{kSender, B, 7, 0, Foreign},
        {kSender, B, 8, 0, Restart},
        {kSender, B, 9, 0, Latched},
        {kSender, A, 101, 0, Foreign},
        {kSender, A, 102, 0, Foreign}}},
      {"not in sequence: the probation starts again",
       true,
       {{kSender, B, 7, 0, Foreign}, {kSender, B, 9, 0, Foreign}, {kSender, B, 10, 0, Restart}}},
      {"a repeat is no confirmation",
       true,
       {{kSender, B, 7, 0, Foreign}, {kSender, B, 7, 0, Foreign}, {kSender, B, 8, 0, Restart}}},
      {"in sequence across the wrap", true, {{kSender, B, 65535, 0, Foreign}, {kSender, B, 0, 0, Restart}}},
      {"a second new SSRC replaces the first",
       true,
       {{kSender, B, 7, 0, Foreign},
        {kSender, C, 50, 0, Foreign},
        {kSender, B, 8, 0, Foreign},
        {kSender, B, 9, 0, Restart}}},
      {"the old SSRC between the two packets leaves the probation alone",
       true,
       {{kSender, B, 7, 0, Foreign}, {kSender, A, 101, 0, Latched}, {kSender, B, 8, 0, Restart}}},
      {"another host's SSRC in sequence",
       true,
       {{kOther, B, 7, kAlive, Foreign}, {kOther, B, 8, kAlive, Foreign}, {kOther, A, 9, kAlive, Foreign}}},
      {"another host's packet does not confirm the sender's new SSRC",
       true,
       {{kSender, B, 7, 0, Foreign}, {kOther, B, 8, 0, Foreign}, {kOther, B, 9, 0, Foreign}}},
      {"the sender silent: another host is new",
       true,
       {{kOther, B, 7, RX_SENDER_SILENCE, New}, {kOther, B, 8, RX_SENDER_SILENCE, Latched}}},
      {"the sender silent: its retired SSRC is new again",
       true,
       {{kSender, B, 7, 0, Foreign},
        {kSender, B, 8, 0, Restart},
        {kSender, A, 101, RX_SENDER_SILENCE, New},
        {kSender, A, 102, RX_SENDER_SILENCE, Latched}}},
      {"no sender yet: the first is new", false, {{kOther, C, 7, 0, New}, {kOther, C, 8, 0, Latched}}},
  };
  for (const Case& c : cases) {
    // A fresh stream for each case, shared by its packets, because each judgement builds on what
    // the earlier packets left in the slot.
    RxStreamSlot stream = Stream(1, 1);
    stream.SenderLatched = c.latched ? 1 : 0;
    // Address and SSRC are filled in even for the case without a sender, so that case also shows
    // that SenderLatched decides whether they count.
    stream.SenderAddress = kSender;
    stream.SenderSsrc = A;
    stream.SenderHeardAt = 0;
    // Both markers mean "none": no packet is on probation and no SSRC is retired. A plain zero
    // could be taken for a real value.
    stream.CandidateSequence = RX_NO_BAD_SEQUENCE;
    stream.RetiredSsrc = RX_NO_SSRC;
    for (const Packet& p : c.packets) {
      EXPECT_EQ(JudgeSender(&stream, p.source, p.ssrc, p.sequence, p.now), p.judged)
          << c.what << ", sequence " << p.sequence;
    }
  }
}

TEST(FindRxStream, FirstSlotOfTheGroupAndNeverZero) {
  Table t{};
  t[2] = Stream(0xEF450115, 0);
  t[5] = Stream(0xEF450115, 0);
  EXPECT_EQ(FindRxStreamIndex(t.data(), 0xEF450115), 2u);
  EXPECT_EQ(FindRxStreamIndex(t.data(), 0xEF450116), NO_RX_STREAM);
  // Free slots hold group 0, so a plain comparison would find one of them; a search for 0 must
  // fail instead.
  EXPECT_EQ(FindRxStreamIndex(t.data(), 0), NO_RX_STREAM);
  EXPECT_EQ(FirstActiveRxStream(t.data()), 2u);
  EXPECT_EQ(FirstActiveRxStream(Table{}.data()), NO_RX_STREAM);
}

// Stream 0 runs, stream 1 is announced but silent: the published position
// stays 0 up to 999 and follows stream 0 from 1000 on.
TEST(PublishedPosition, SilentStreamHoldsTheRingForOneWindow) {
  struct Case {
    std::uint64_t running;
    std::uint64_t published;
  };
  // The slowest stream holds the published position while it is less than 1000 behind the most
  // advanced. At 999 the silent stream at 0 still counts, and at 1000 it drops out, so the result
  // jumps from 0 to 1000.
  const Case cases[] = {{1, 0}, {500, 0}, {999, 0}, {1000, 1000}, {1001, 1001}, {70000, 70000}};
  for (const Case& c : cases) {
    Table t{};
    t[0] = Stream(1, c.running);
    t[1] = Stream(2, 0);
    EXPECT_EQ(PublishedPosition(t.data()), c.published) << c.running;
  }
}

TEST(PublishedPosition, SlowestStreamWithinTheWindowAndFreeSlotsIgnored) {
  Table t{};
  t[0] = Stream(1, 5000);
  t[3] = Stream(2, 4990);
  t[4] = Stream(3, 4001);  // 999 behind: still holds the ring
  t[6] = Stream(0, 3);     // free slot: ignored
  EXPECT_EQ(PublishedPosition(t.data()), 4001u);
  t[4].Position = 4000;  // 1000 behind: no longer
  // 5000 - 4000 reaches the window, so the next slowest stream, 10 behind, now sets the position.
  EXPECT_EQ(PublishedPosition(t.data()), 4990u);
  EXPECT_EQ(MostAdvancedPosition(t.data()), 5000u);
}

TEST(DecideSignal, SilentStreamLetsEverySeventhPacketThrough) {
  Table t{};
  t[0] = Stream(1, 10);
  t[1] = Stream(2, 0);
  std::array<bool, 21> decisions{};
  // Stream 1 is not ahead of the consumer at 0, so each call adds to its stall count. Six calls
  // say no, the seventh says yes and the count begins again, which gives yes at 6, 13 and 20.
  for (bool& d : decisions) d = DecideSignal(t.data(), 0);
  for (std::size_t i = 0; i < decisions.size(); ++i) EXPECT_EQ(decisions[i], i % 7 == 6) << i;
}

TEST(DecideSignal, StopsAtTheFirstStalledStreamAndResetsOnProgress) {
  Table t{};
  t[0] = Stream(1, 5);
  t[1] = Stream(2, 5);
  t[2] = Stream(3, 9);
  // A count other than 0 lets the test tell a stream that was left alone (still 4) from one that
  // was reset (0).
  t[2].StallCount = 4;
  // Consumer at 5: stream 0 stalls and ends the decision before stream 2.
  EXPECT_FALSE(DecideSignal(t.data(), 5));
  // A position equal to the consumer's is not ahead. Stream 0 ends the decision, so stream 2 keeps
  // its 4 although it is ahead at 9.
  EXPECT_EQ(t[0].StallCount, 1u);
  EXPECT_EQ(t[1].StallCount, 0u);
  EXPECT_EQ(t[2].StallCount, 4u);
  // Consumer at 4: everybody is ahead.
  EXPECT_TRUE(DecideSignal(t.data(), 4));
  EXPECT_EQ(t[0].StallCount, 0u);
  EXPECT_EQ(t[2].StallCount, 0u);
  // With no active stream there is nothing to signal.
  EXPECT_FALSE(DecideSignal(Table{}.data(), 0));
}

TEST(LocateRxBlock, OffsetsOfSeveralStreams) {
  // 48 kHz, slot sized for 8 + 2 + 16 channels.
  const std::uint64_t slotSize = (8 + 2 + 16) * 24 * 3;
  Table t{};
  t[1] = Stream(1, 0, 8);
  t[3] = Stream(2, 0, 2);
  t[4] = Stream(3, 0, 16);
  struct Case {
    std::uint32_t index;
    std::uint64_t offset;
    std::uint64_t length;
  };
  // The offset is the sum of the active blocks in lower slots, at 72 bytes a channel: 8 channels
  // give 576, two more give 720. The last block ends at 720 + 1152 = 1872, exactly the slot size.
  const Case cases[] = {{1, 0, 576}, {3, 576, 144}, {4, 720, 1152}};
  for (const Case& c : cases) {
    RxBlock block{};
    ASSERT_TRUE(LocateRxBlock(t.data(), c.index, 24, slotSize, &block)) << c.index;
    EXPECT_EQ(block.Offset, c.offset) << c.index;
    EXPECT_EQ(block.Length, c.length) << c.index;
  }
}

TEST(LocateRxBlock, BlocksThatDoNotFitAreRefused) {
  struct Case {
    const char* what;
    std::int32_t lowerChannels;
    std::int32_t channels;
    std::int32_t samples;
    std::uint64_t slotSize;
    bool fits;
  };
  // With 8 lower channels the offset is 576, so 8 more end at 1152 and fit, while 9 end at 1224
  // and do not. A stream with 48 samples is refused although its 288 bytes would fit, because it
  // exceeds the driver-wide 24. Negative values need a refusal of their own, since they could
  // bring the sum back under the slot size.
  const Case cases[] = {
      {"exactly fills the slot", 8, 8, 24, 16 * 72, true},
      {"one channel too many", 8, 9, 24, 16 * 72, false},
      {"ring sized for no configuration", 8, 8, 24, 0, false},
      {"shorter packet time fits", 8, 8, 12, 16 * 72, true},
      {"no packet time: empty block", 8, 8, 0, 16 * 72, true},
      {"more samples than the driver-wide value", 0, 2, 48, 16 * 72, false},
      // Announced formats that wrap in 32 bits: 0x0AAAAAAB x 24 x 3 wraps
      // to 0x48 and 0x2AAAAAAB x 48 x 3 to 0x30.
      {"channel count that wraps the length", 0, 0x0AAAAAAB, 24, 16 * 72, false},
      {"lower channel count that wraps the offset", 0x2AAAAAAB, 8, 24, 16 * 72, false},
      {"largest values", 0x7FFFFFFF, 0x7FFFFFFF, 24, 16 * 72, false},
      {"negative channels", 8, -1, 24, 16 * 72, false},
      {"negative lower channels", -8, 8, 24, 16 * 72, false},
      {"negative samples", 8, 8, -24, 16 * 72, false},
  };
  for (const Case& c : cases) {
    Table t{};
    t[0] = Stream(1, 0, c.lowerChannels);
    t[1] = Stream(2, 0, c.channels, c.samples);
    RxBlock block{};
    // The row with 0x2AAAAAAB lower channels uses 48 samples driver-wide. Its offset cut to 32
    // bits would be 48, and 48 + 576 would fit in 1152, so the refusal depends on wider
    // arithmetic.
    const bool fits = LocateRxBlock(t.data(), 1, c.lowerChannels == 0x2AAAAAAB ? 48 : 24, c.slotSize, &block);
    EXPECT_EQ(fits, c.fits) << c.what;
    if (fits) {
      // The bound is checked on the returned block too, since a write past the slot would land in
      // the next one.
      EXPECT_LE(block.Offset + block.Length, c.slotSize) << c.what;
    }
  }
}

TEST(LocateRxBlock, HigherStreamStartsAtZeroWhenLowerSlotsAreFree) {
  Table t{};
  t[2] = Stream(1, 0, 8);
  RxBlock block{};
  // The slot has room for exactly one block of 576 bytes, so counting a free lower slot into the
  // offset would make this fail.
  ASSERT_TRUE(LocateRxBlock(t.data(), 2, 24, 576, &block));
  EXPECT_EQ(block.Offset, 0u);
  EXPECT_EQ(block.Length, 576u);
}

}  // namespace
}  // namespace wendrix
