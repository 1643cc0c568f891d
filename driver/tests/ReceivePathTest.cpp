#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "DataPathControl.h"
#include "DataPathHarness.h"
#include "ReceivePath.h"
#include "RxStreamRules.h"
#include "SapHandOff.h"
#include "StreamResources.h"
#include "kplat/model/User.h"

namespace wendrix::test {
namespace {

using kplat::model::LiveAllocations;
using kplat::model::PendingWorkItems;
using kplat::model::RunWorkItems;

constexpr std::uint32_t kBlock = 8 * 24 * 3;  // one 8-channel stream at 48 kHz

std::vector<std::uint8_t> Payload(std::size_t size, std::uint8_t value) {
  return std::vector<std::uint8_t>(size, value);
}

bool BytesAre(const std::uint8_t* p, std::size_t size, std::uint8_t value) {
  for (std::size_t i = 0; i < size; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

void SetBe16(Frame& frame, std::size_t at, std::uint16_t value) { StoreBe16(frame.data() + at, value); }
void SetBe32(Frame& frame, std::size_t at, std::uint32_t value) { StoreBe32(frame.data() + at, value); }

// A frame of stream k from `source` with `ssrc`.
Frame RtpFrom(std::uint32_t k, std::uint32_t source, std::uint32_t ssrc, std::uint16_t sequence,
              std::uint8_t value) {
  Frame frame = RtpFrame(RxGroup(k), sequence, Payload(kBlock, value));
  SetBe32(frame, 26, source);
  SetBe32(frame, 50, ssrc);
  return frame;
}

Frame Spoiled(Frame frame, const std::function<void(Frame&)>& spoil) {
  spoil(frame);
  return frame;
}

// A binding configured for 16 input channels at 48 kHz, opened, with two
// 8-channel receive streams announced.
class ReceivePathTest : public ::testing::Test {
 protected:
  ReceivePathTest() {
    h_.Configure(MakeConfig(48000, 16, 16, 96));
    EXPECT_TRUE(h_.Open());
    h_.AddRxStream(0, 8, 24);
    h_.AddRxStream(1, 8, 24);
  }

  void ReceiveRtp(std::uint32_t stream, std::uint16_t sequence, std::uint8_t value,
                  std::size_t size = kBlock) {
    h_.Receive(RtpFrame(RxGroup(stream), sequence, Payload(size, value)));
  }

  std::uint64_t Produced() { return h_.RxHeader()->ProducedPosition; }
  std::uint64_t Position(std::uint32_t stream) { return h_.Binding()->RxStreams[stream].Position; }

  std::vector<std::uint8_t> RingBytes() {
    const RingState& ring = h_.Binding()->RxRing;
    return std::vector<std::uint8_t>(ring.Memory, ring.Memory + RingMappedSize(ring.SlotSize));
  }

  DataPathHarness h_;
};

TEST_F(ReceivePathTest, FirstPacketLandsInSlotOneAndIsPublishedAfterTheStreamsAlign) {
  ReceiveRtp(0, 7000, 0x11);
  EXPECT_EQ(Position(0), 1u);
  EXPECT_TRUE(BytesAre(h_.RxSlot(1), kBlock, 0x11));
  EXPECT_TRUE(BytesAre(h_.RxSlot(1) + kBlock, kBlock, 0));
  EXPECT_EQ(Produced(), 0u) << "stream 1 is announced and silent";

  ReceiveRtp(1, 20, 0x22);
  EXPECT_EQ(Position(1), 2u) << "placed one after the most advanced stream";
  EXPECT_TRUE(BytesAre(h_.RxSlot(2) + kBlock, kBlock, 0x22));
  EXPECT_EQ(Produced(), 1u);
  ReceiveRtp(0, 7001, 0x12);
  EXPECT_EQ(Produced(), 2u);
}

TEST_F(ReceivePathTest, SilentStreamHoldsThePublishedPositionForOneWindow) {
  for (std::uint16_t q = 1; q <= 999; ++q) ReceiveRtp(0, q, 1);
  EXPECT_EQ(Position(0), 999u);
  EXPECT_EQ(Produced(), 0u);
  ReceiveRtp(0, 1000, 1);
  EXPECT_EQ(Produced(), 1000u);
  ReceiveRtp(0, 1001, 1);
  EXPECT_EQ(Produced(), 1001u);
}

TEST_F(ReceivePathTest, BlockOffsetsFollowTheActiveLowerStreams) {
  // Slots 1, 3 and 4 active with 8, 2 and 6 channels; 0 and 2 free.
  BindingContext* binding = h_.Binding();
  binding->RxStreams[0] = RxStreamSlot{};
  binding->RxStreams[1] = RxStreamSlot{};
  h_.AddRxStream(1, 8, 24);
  h_.AddRxStream(3, 2, 24);
  h_.AddRxStream(4, 6, 24);
  h_.Receive(RtpFrame(RxGroup(1), 1, Payload(576, 0xA1)));
  h_.Receive(RtpFrame(RxGroup(3), 1, Payload(144, 0xA3)));
  h_.Receive(RtpFrame(RxGroup(4), 1, Payload(432, 0xA4)));
  EXPECT_EQ(Position(1), 1u);
  EXPECT_EQ(binding->RxStreams[3].Position, 2u);
  EXPECT_EQ(binding->RxStreams[4].Position, 3u);
  EXPECT_TRUE(BytesAre(h_.RxSlot(1), 576, 0xA1));
  EXPECT_TRUE(BytesAre(h_.RxSlot(2) + 576, 144, 0xA3));
  EXPECT_TRUE(BytesAre(h_.RxSlot(3) + 720, 432, 0xA4));
  EXPECT_TRUE(BytesAre(h_.RxSlot(3), 720, 0));
}

TEST_F(ReceivePathTest, FramesThatDoNotCarryABlockChangeNothing) {
  ReceiveRtp(0, 10, 1);
  const std::vector<std::uint8_t> before = RingBytes();
  struct Case {
    const char* what;
    Frame frame;
  };
  const Case cases[] = {
      {"one byte short", RtpFrame(RxGroup(0), 11, Payload(kBlock - 1, 9))},
      {"another UDP port", RtpFrame(RxGroup(0), 11, Payload(kBlock, 9), 5005)},
      {"repeat", RtpFrame(RxGroup(0), 10, Payload(kBlock, 9))},
      {"late", RtpFrame(RxGroup(0), 9, Payload(kBlock, 9))},
      {"jump of 32768", RtpFrame(RxGroup(0), 10 + 32768, Payload(kBlock, 9))},
  };
  for (const Case& c : cases) {
    h_.Receive(c.frame);
    EXPECT_EQ(Position(0), 1u) << c.what;
    EXPECT_EQ(h_.Binding()->RxStreams[0].LastSequence, 10u) << c.what;
    EXPECT_EQ(RingBytes(), before) << c.what;
  }
}

TEST_F(ReceivePathTest, LostPacketsLeaveSilenceInTheirSlots) {
  // Both streams run for more than a ring cycle: every slot has held audio.
  std::uint16_t q = 1;
  for (; q <= RING_SLOT_COUNT + 3; ++q) {
    ReceiveRtp(0, q, 0x55);
    ReceiveRtp(1, q, 0x55);
  }
  // Stream 1 loses two packets.
  const std::uint64_t last = Position(1);
  ReceiveRtp(0, q, 0x66);
  ReceiveRtp(0, q + 1, 0x66);
  ReceiveRtp(0, q + 2, 0x66);
  ReceiveRtp(1, q + 2, 0x77);
  EXPECT_EQ(Position(1), last + 3);
  EXPECT_TRUE(BytesAre(h_.RxSlot(last + 1) + kBlock, kBlock, 0));
  EXPECT_TRUE(BytesAre(h_.RxSlot(last + 2) + kBlock, kBlock, 0));
  EXPECT_TRUE(BytesAre(h_.RxSlot(last + 3) + kBlock, kBlock, 0x77));
  EXPECT_TRUE(BytesAre(h_.RxSlot(last + 2), kBlock, 0x66));
}

TEST_F(ReceivePathTest, SequenceNumbersMoveTheStream) {
  struct Case {
    const char* what;
    std::uint16_t last;
    std::uint16_t next;
    bool accepted;
    std::uint64_t advance;
  };
  const Case cases[] = {
      {"next", 100, 101, true, 1},
      {"repeat", 101, 101, false, 0},
      {"late", 101, 99, false, 0},
      {"wrap 65535 to 0", 65535, 0, true, 1},
      {"two lost", 0, 3, true, 3},
      {"jump of 32768 is dropped", 3, 3 + 32768, false, 0},
      {"jump of 32767 is dropped", 3, 3 + 32767, false, 0},
  };
  for (const Case& c : cases) {
    h_.AddRxStream(0, 8, 24);  // announced afresh: its next packet is a first one
    ReceiveRtp(0, c.last, 1);
    const std::uint64_t before = Position(0);
    ReceiveRtp(0, c.next, 2);
    EXPECT_EQ(Position(0), before + c.advance) << c.what;
    EXPECT_EQ(h_.Binding()->RxStreams[0].LastSequence, c.accepted ? c.next : c.last) << c.what;
    EXPECT_EQ(h_.Binding()->RxStreams[0].RingIndex, Position(0) % RING_SLOT_COUNT) << c.what;
  }
}

// RFC 3550 A.1: a sequence number beyond the window of lost packets ahead, or
// more than RX_MISORDER_LIMIT behind, is a jump. It is dropped; only the
// number after it confirms it as the sender's restart, placed next to the
// most advanced position. The stream starts at `first`, placed at position 1.
TEST_F(ReceivePathTest, AJumpIsARestartOnlyWhenTheNextPacketContinuesIt) {
  struct Step {
    std::uint16_t sequence;
    bool placed;
  };
  struct Case {
    const char* what;
    std::uint16_t first;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a foreign jump is dropped and the stream runs on",
       1000,
       {{21000, false}, {1001, true}, {1002, true}}},
      {"a jump that the next packet continues is a restart",
       1000,
       {{21000, false}, {21001, true}, {21002, true}}},
      {"a jump back beyond the misorder bound likewise", 1000, {{899, false}, {900, true}, {901, true}}},
      {"late packets within the misorder bound are never a restart", 1000, {{901, false}, {902, false}}},
      {"a jump repeated is no confirmation", 1000, {{21000, false}, {21000, false}, {1001, true}}},
      {"a second jump replaces the first",
       1000,
       {{21000, false}, {30000, false}, {21001, false}, {21002, true}}},
      {"in order across the wrap", 65535, {{0, true}, {1, true}}},
      {"a jump to 65535 is continued by 0", 1000, {{65535, false}, {0, true}}},
      {"a jump across the wrap", 65500, {{20000, false}, {20001, true}}},
  };
  for (const Case& c : cases) {
    h_.AddRxStream(0, 8, 24);  // announced afresh: its next packet is a first one
    h_.Binding()->RxOpenedPosition = 0;
    ReceiveRtp(0, c.first, 1);
    ASSERT_EQ(Position(0), 1u) << c.what;
    std::uint16_t last = c.first;
    for (const Step& step : c.steps) {
      const std::uint64_t before = Position(0);
      const std::vector<std::uint8_t> ring = RingBytes();
      ReceiveRtp(0, step.sequence, static_cast<std::uint8_t>(step.sequence | 1));
      if (step.placed) last = step.sequence;
      EXPECT_EQ(Position(0), before + (step.placed ? 1 : 0)) << c.what << ", " << step.sequence;
      EXPECT_EQ(h_.Binding()->RxStreams[0].LastSequence, last) << c.what << ", " << step.sequence;
      if (step.placed) {
        EXPECT_TRUE(BytesAre(h_.RxSlot(Position(0)), kBlock, static_cast<std::uint8_t>(step.sequence | 1)))
            << c.what << ", " << step.sequence;
      } else {
        EXPECT_EQ(RingBytes(), ring) << c.what << ", " << step.sequence;
      }
    }
  }
}

// Each field of an RTP frame wrong in turn: none of them is placed, nor taken
// for an announcement, and the frame after it lands as usual. The payload is
// read at byte 54, so headers that are longer would put header bytes into the
// ring as audio; lengths that do not agree would read past the datagram.
TEST_F(ReceivePathTest, FramesWithAnyFieldWrongAreDroppedBeforeAnyCopy) {
  ReceiveRtp(0, 10, 1);
  ReceiveRtp(1, 10, 1);
  struct Case {
    const char* what;
    std::function<void(Frame&)> spoil;
  };
  const std::uint16_t total = kBlock + 64 + 40;  // the IPv4 total length of the frames below
  const Case cases[] = {
      {"VLAN tag", [](Frame& f) { SetBe16(f, 12, 0x8100); }},
      {"IPv6 EtherType", [](Frame& f) { SetBe16(f, 12, 0x86DD); }},
      {"IP version 6", [](Frame& f) { f[14] = 0x65; }},
      {"IPv4 header with options", [](Frame& f) { f[14] = 0x46; }},
      {"IPv4 header length below 20 bytes", [](Frame& f) { f[14] = 0x44; }},
      {"TCP", [](Frame& f) { f[23] = 6; }},
      {"ICMP", [](Frame& f) { f[23] = 1; }},
      {"first fragment", [](Frame& f) { SetBe16(f, 20, 0x2000); }},
      {"later fragment", [](Frame& f) { SetBe16(f, 20, 0x0001); }},
      {"IP length beyond the frame",
       [](Frame& f) {
         SetBe16(f, 16, static_cast<std::uint16_t>(f.size() - 14 + 1));
         SetBe16(f, 38, static_cast<std::uint16_t>(f.size() - 34 + 1));
       }},
      {"IP length below its headers", [](Frame& f) { SetBe16(f, 16, 27); }},
      {"UDP length one more than the IP datagram holds", [&](Frame& f) { SetBe16(f, 38, total - 20 + 1); }},
      {"UDP length one less than the IP datagram holds", [&](Frame& f) { SetBe16(f, 38, total - 20 - 1); }},
      {"IP and UDP lengths that stop short of the block",
       [](Frame& f) {
         SetBe16(f, 16, kBlock + 40 - 1);
         SetBe16(f, 38, kBlock + 20 - 1);
       }},
      {"IP and UDP lengths that stop short of the RTP header",
       [](Frame& f) {
         SetBe16(f, 16, 20 + 8 + 11);
         SetBe16(f, 38, 8 + 11);
       }},
      {"another UDP port", [](Frame& f) { SetBe16(f, 36, 5005); }},
      {"RTP version 0", [](Frame& f) { f[42] = 0x00; }},
      {"RTP version 1", [](Frame& f) { f[42] = 0x40; }},
      {"RTP version 3", [](Frame& f) { f[42] = 0xC0; }},
      {"one CSRC", [](Frame& f) { f[42] = 0x81; }},
      {"fifteen CSRCs", [](Frame& f) { f[42] = 0x8F; }},
      {"header extension", [](Frame& f) { f[42] = 0x90; }},
      {"another payload type", [](Frame& f) { f[43] = 97; }},
      {"another payload type with the marker", [](Frame& f) { f[43] = 0x80 | 97; }},
  };
  std::uint16_t q = 11;
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> before = RingBytes();
    Frame frame = RtpFrame(RxGroup(0), q, Payload(kBlock + 64, 9));
    c.spoil(frame);
    h_.Receive(frame);
    EXPECT_EQ(RingBytes(), before) << c.what;
    EXPECT_EQ(h_.Binding()->RxStreams[0].LastSequence, q - 1u) << c.what;
    EXPECT_EQ(PendingWorkItems(), 0u) << c.what << ": nor is it taken for an announcement";
    // The next plain frame lands.
    ReceiveRtp(0, q, 0x5A);
    EXPECT_EQ(h_.Binding()->RxStreams[0].LastSequence, q) << c.what;
    EXPECT_TRUE(BytesAre(h_.RxSlot(Position(0)), kBlock, 0x5A)) << c.what;
    ++q;
  }
}

// What a real sender may put in a frame besides the fields looked at.
TEST_F(ReceivePathTest, FramesWithLinkPaddingMarkerOrPaddingBitAreTaken) {
  struct Case {
    const char* what;
    std::function<void(Frame&)> change;
  };
  const Case cases[] = {
      {"link padding after the datagram", [](Frame& f) { f.insert(f.end(), 4, 0xEE); }},
      {"marker bit", [](Frame& f) { f[43] = 0x80 | 98; }},
      {"RTP padding bit", [](Frame& f) { f[42] = 0xA0; }},
      {"don't-fragment flag clear", [](Frame& f) { SetBe16(f, 20, 0); }},
  };
  std::uint16_t q = 1;
  for (const Case& c : cases) {
    Frame frame = RtpFrame(RxGroup(0), q, Payload(kBlock, static_cast<std::uint8_t>(0x40 + q)));
    c.change(frame);
    h_.Receive(frame);
    EXPECT_EQ(Position(0), q) << c.what;
    EXPECT_TRUE(BytesAre(h_.RxSlot(q), kBlock, static_cast<std::uint8_t>(0x40 + q))) << c.what;
    ++q;
  }
}

// A stream takes audio from the sender of its first placed packet only, until
// that sender has been silent for RX_SENDER_SILENCE: then another host is
// taken, placed next to the most advanced position as a first packet is.
TEST_F(ReceivePathTest, AStreamFollowsOneSenderUntilItFallsSilent) {
  const auto from = [](std::uint32_t source, std::uint32_t ssrc, std::uint16_t sequence, std::uint8_t value) {
    return RtpFrom(0, source, ssrc, sequence, value);
  };
  constexpr std::uint32_t kSender = 0xC0A80114, kOther = 0xC0A80163;
  h_.Receive(from(kSender, 0x1234, 100, 0x11));
  ASSERT_EQ(Position(0), 1u);
  const std::vector<std::uint8_t> before = RingBytes();
  struct Case {
    const char* what;
    std::uint32_t source;
    std::uint32_t ssrc;
    std::uint16_t sequence;
  };
  const Case foreign[] = {
      {"another host, next sequence number", kOther, 0x1234, 101},
      {"another SSRC's first packet", kSender, 0x9999, 101},
      {"another host's jump", kOther, 0x1234, 20000},
      {"and its confirmation", kOther, 0x1234, 20001},
      {"another host's new SSRC", kOther, 0x5678, 30000},
      {"in sequence", kOther, 0x5678, 30001},
  };
  for (const Case& c : foreign) {
    h_.Receive(from(c.source, c.ssrc, c.sequence, 0x66));
    EXPECT_EQ(Position(0), 1u) << c.what;
    EXPECT_EQ(RingBytes(), before) << c.what;
  }
  h_.Receive(from(kSender, 0x1234, 101, 0x12));
  EXPECT_EQ(Position(0), 2u) << "the sender runs on";

  // Another host sends in its place once it has gone silent.
  kplat::model::AdvanceClock(RX_SENDER_SILENCE / 10000 - 1);
  h_.Receive(from(kOther, 0x5678, 7, 0x21));
  EXPECT_EQ(Position(0), 2u) << "the sender is not yet silent long enough";
  kplat::model::AdvanceClock(1);
  h_.Receive(from(kOther, 0x5678, 9, 0x22));
  EXPECT_EQ(Position(0), 3u);
  EXPECT_TRUE(BytesAre(h_.RxSlot(3), kBlock, 0x22));
  h_.Receive(from(kSender, 0x1234, 102, 0x13));
  EXPECT_EQ(Position(0), 3u) << "the old sender is now the foreign one";
  h_.Receive(from(kOther, 0x5678, 10, 0x23));
  EXPECT_EQ(Position(0), 4u);
}

// Both streams run, then lose `lost` packets each, as in a network outage:
// every packet after it is placed, the first next to the most advanced
// position, unless the gap reaches RFC 3550's MAX_DROPOUT (3000 sequence
// numbers), where the first waits for the next to confirm it.
TEST_F(ReceivePathTest, AnOutageCostsOnlyThePacketsItLost) {
  struct Case {
    std::uint16_t lost;
    std::uint32_t alsoDropped;
  };
  const Case cases[] = {{49, 0}, {60, 0}, {200, 0}, {2000, 0}, {2998, 0}, {2999, 1}};
  std::uint16_t q = 1;
  for (const Case& c : cases) {
    for (const std::uint16_t end = q + 20; q < end; ++q) {
      ReceiveRtp(0, q, 0x11);
      ReceiveRtp(1, q, 0x22);
    }
    q = static_cast<std::uint16_t>(q + c.lost);
    std::uint32_t dropped[2] = {0, 0};
    for (const std::uint16_t end = q + 20; q < end; ++q) {
      for (std::uint32_t k = 0; k < 2; ++k) {
        const std::uint64_t before = Position(k);
        ReceiveRtp(k, q, static_cast<std::uint8_t>(0x33 + k));
        if (Position(k) == before) ++dropped[k];
      }
    }
    EXPECT_EQ(dropped[0], c.alsoDropped) << c.lost << " lost";
    EXPECT_EQ(dropped[1], c.alsoDropped) << c.lost << " lost";
    EXPECT_EQ(Produced(), Position(0)) << c.lost << " lost";
  }
}

// A device restarts stream 0 with a new SSRC and sequence number 20 ms after
// its last packet, from the same address, while stream 1 runs on in the same
// ring: the new SSRC is taken from its second packet, and the published
// position moves on with stream 1 so the audio thread skips nothing.
TEST_F(ReceivePathTest, ASameAddressRestartIsTakenOnItsSecondPacket) {
  constexpr std::uint32_t kDevice = 0xC0A80114;
  std::uint16_t q0 = 100, q1 = 100;
  std::uint64_t produced = 0, largestStep = 0;
  std::uint32_t round = 0;
  const auto send = [&](std::uint32_t k, std::uint32_t ssrc, std::uint16_t& q) {
    const std::uint64_t before = Position(k);
    h_.Receive(RtpFrom(k, kDevice + k, ssrc, q++, static_cast<std::uint8_t>(0x40 + k)));
    largestStep = std::max(largestStep, Produced() - produced);
    produced = Produced();
    return Position(k) != before;
  };
  // Packets of 0.5 ms.
  const auto tick = [&] {
    if (++round % 2 == 0) kplat::model::AdvanceClock(1);
  };
  for (int i = 0; i < 200; ++i, tick()) {
    ASSERT_TRUE(send(0, 0x1234, q0));
    ASSERT_TRUE(send(1, 0x1235, q1));
  }
  for (int i = 0; i < 40; ++i, tick()) ASSERT_TRUE(send(1, 0x1235, q1));
  q0 = 40000;
  std::uint32_t dropped = 0;
  for (int i = 0; i < 2000; ++i, tick()) {
    if (!send(0, 0x5678, q0)) ++dropped;
    ASSERT_TRUE(send(1, 0x1235, q1));
  }
  EXPECT_EQ(dropped, 1u) << "the restarted stream's packets dropped";
  EXPECT_LE(largestStep, RX_RESYNC_SLOTS) << "the published position jumped: the audio thread skips";
  EXPECT_EQ(Produced(), Position(1));
}

TEST_F(ReceivePathTest, StreamLeftBehindByTheWindowPlaysSilenceNotItsOldAudio) {
  // Both streams deliver three packets; then stream 1's sender goes away
  // without a deletion while stream 0 runs on for a whole ring cycle.
  for (std::uint16_t q = 1; q <= 3; ++q) {
    ReceiveRtp(0, q, 0x11);
    ReceiveRtp(1, q, 0x22);
  }
  for (std::uint16_t q = 4; q <= RING_SLOT_COUNT + 3; ++q) ReceiveRtp(0, q, 0x33);
  EXPECT_EQ(Position(0), RING_SLOT_COUNT + 3u);
  EXPECT_EQ(Produced(), RING_SLOT_COUNT + 3u) << "stream 1 no longer holds the ring back";
  // The audio thread decodes every position below the published one: stream
  // 1's block there is silence, not what it sent one ring cycle earlier.
  for (std::uint64_t p = Position(1) + 1; p < Produced(); ++p) {
    ASSERT_TRUE(BytesAre(h_.RxSlot(p) + kBlock, kBlock, 0)) << p;
    ASSERT_TRUE(BytesAre(h_.RxSlot(p), kBlock, 0x33)) << p;
  }
}

TEST_F(ReceivePathTest, AnnouncedFormatsCannotWriteOutsideTheirBlock) {
  struct Case {
    const char* what;
    std::int32_t channels0;
    std::int32_t samples0;
    std::int32_t channels1;
    std::uint32_t stream;
    std::size_t payload;
  };
  const Case cases[] = {
      // 0x0AAAAAAB x 24 x 3 wraps to 72 in 32 bits.
      {"block length that wraps", 8, 24, 0x0AAAAAAB, 1, 72},
      // 59652324 x 24 x 3 wraps to 32 in 32 bits: stream 1 would start at 32.
      {"lower channel count that wraps the offset", 59652324, 24, 8, 1, kBlock},
      // 48 samples at a driver-wide 24: the block would cover stream 1's.
      {"more samples per packet than the ring was made for", 8, 48, 8, 0, 2 * kBlock},
      {"more channels than the ring holds", 24, 24, 8, 0, 3 * kBlock},
  };
  for (const Case& c : cases) {
    h_.AddRxStream(0, c.channels0, c.samples0);
    h_.AddRxStream(1, c.channels1, 24);
    const std::vector<std::uint8_t> before = RingBytes();
    for (std::uint16_t q = 1; q <= 3; ++q) ReceiveRtp(c.stream, q, 0xEE, c.payload);
    EXPECT_EQ(RingBytes(), before) << c.what;
    EXPECT_EQ(Position(c.stream), 0u) << c.what;
  }
}

TEST_F(ReceivePathTest, FrameLengthIsBoundByTheNetBufferNotTheMdl) {
  // The MDL holds a whole block, the net buffer only 600 of its 630 bytes.
  const Frame frame = RtpFrame(RxGroup(0), 1, Payload(kBlock, 0x77));
  h_.ReceiveWithDataLength(frame, 600);
  EXPECT_EQ(Position(0), 0u);
  h_.ReceiveWithDataLength(frame, 630);
  EXPECT_EQ(Position(0), 1u);
}

TEST_F(ReceivePathTest, EveryListOfAChainIsProcessedAndReturned) {
  for (bool resources : {false, true}) {
    kplat::model::InjectOptions options;
    options.resources = resources;
    const std::uint16_t q = resources ? 10 : 1;
    h_.Adapter().InjectChain({RtpFrame(RxGroup(0), q, Payload(kBlock, 1)), SapFrame(SAP_FLAGS_ANNOUNCE, 100),
                              RtpFrame(RxGroup(0), static_cast<std::uint16_t>(q + 1), Payload(kBlock, 2))},
                             options);
    EXPECT_EQ(h_.Binding()->RxStreams[0].LastSequence, q + 1u) << resources;
    EXPECT_EQ(PendingWorkItems(), 1u) << resources;
    EXPECT_EQ(h_.Adapter().ReceivesOutstanding(), 0u) << resources;
    RunWorkItems();
  }
}

TEST_F(ReceivePathTest, OnlyTheFirstMdlOfAFrameIsRead) {
  kplat::model::InjectOptions split;
  split.split = {100};
  h_.Receive(RtpFrame(RxGroup(0), 1, Payload(kBlock, 0x77)), split);
  EXPECT_EQ(Position(0), 0u);
  kplat::model::InjectOptions offset;
  offset.offset = 14;
  h_.Receive(RtpFrame(RxGroup(0), 1, Payload(kBlock, 0x77)), offset);
  EXPECT_EQ(Position(0), 1u);
  EXPECT_TRUE(BytesAre(h_.RxSlot(1), kBlock, 0x77));
}

TEST_F(ReceivePathTest, NothingIsProcessedWhilePausedOrWithoutRings) {
  SetAdapterRunState(h_.Binding(), RUN_STATE_PAUSED);
  ReceiveRtp(0, 1, 1);
  h_.Receive(SapFrame(SAP_FLAGS_ANNOUNCE, 200));
  EXPECT_EQ(Position(0), 0u);
  EXPECT_EQ(PendingWorkItems(), 0u);
  SetAdapterRunState(h_.Binding(), RUN_STATE_PAUSING);
  ReceiveRtp(0, 1, 1);
  EXPECT_EQ(Position(0), 0u);
  SetAdapterRunState(h_.Binding(), RUN_STATE_RUNNING);
  ReceiveRtp(0, 1, 1);
  EXPECT_EQ(Position(0), 1u);

  h_.Close();
  ReceiveRtp(0, 2, 1);
  EXPECT_EQ(Position(0), 1u);
  h_.Receive(SapFrame(SAP_FLAGS_ANNOUNCE, 200));
  EXPECT_EQ(PendingWorkItems(), 1u) << "announcements still reach discovery";
  RunWorkItems();
}

// The audio thread's event: referenced from a handle of its process.
kplat::KEVENT* ReferenceEvent(kplat::model::UserProcess& process, kplat::model::Handle handle) {
  void* object = nullptr;
  process.Run([&] {
    EXPECT_EQ(
        kplat::ObReferenceObjectByHandle(reinterpret_cast<kplat::HANDLE>(handle), kplat::EVENT_MODIFY_STATE,
                                         kplat::ExEventObjectType, kplat::UserMode, &object, nullptr),
        STATUS_SUCCESS);
  });
  return static_cast<kplat::KEVENT*>(object);
}

TEST_F(ReceivePathTest, SilentStreamLetsEverySeventhPacketSetTheEvent) {
  kplat::model::UserProcess host("host");
  kplat::model::Handle event = 0;
  ASSERT_EQ(host.CreateEvent(false, false, &event), STATUS_SUCCESS);
  ReplaceUserEvent(h_.Binding(), ReferenceEvent(host, event));
  for (std::uint16_t q = 1; q <= 21; ++q) {
    ReceiveRtp(0, q, 1);
    EXPECT_EQ(host.WaitForEvent(event, 0) == STATUS_SUCCESS, q % 7 == 0) << q;
  }
  // Once both streams are ahead of the consumer every packet sets it.
  ReceiveRtp(1, 1, 1);
  EXPECT_EQ(host.WaitForEvent(event, 0), STATUS_SUCCESS);
  ReceiveRtp(0, 22, 1);
  EXPECT_EQ(host.WaitForEvent(event, 0), STATUS_SUCCESS);
  // ...until the consumer catches up with stream 1.
  h_.RxHeader()->ConsumedPosition = 22;
  ReceiveRtp(0, 23, 1);
  EXPECT_EQ(host.WaitForEvent(event, 0), STATUS_TIMEOUT);

  ReplaceUserEvent(h_.Binding(), nullptr);
  ReceiveRtp(0, 24, 1);
  ReceiveRtp(1, 2, 1);
  EXPECT_EQ(host.WaitForEvent(event, 0), STATUS_TIMEOUT);
}

// The rings keep their slots until the next open, but a stream announced at
// 48 kHz must not go on filling 24 of the 48 samples of a 96 kHz packet time.
TEST_F(ReceivePathTest, AStreamOfTheOldRateIsNotPlacedAfterARateChange) {
  ReceiveRtp(0, 1, 0x11);
  ReceiveRtp(1, 1, 0x22);
  ASSERT_EQ(Produced(), 1u);
  h_.Configure(MakeConfig(96000, 16, 16, 96));
  const std::vector<std::uint8_t> before = RingBytes();
  ReceiveRtp(0, 2, 0x33);
  ReceiveRtp(1, 2, 0x44);
  EXPECT_EQ(RingBytes(), before);
  EXPECT_EQ(h_.Binding()->RxStreams[0].GroupAddress, 0u);
  EXPECT_EQ(h_.Binding()->RxStreams[1].GroupAddress, 0u);
}

TEST_F(ReceivePathTest, ReceiveDoesNotRaiseThreadPriority) {
  const kplat::KPRIORITY before = kplat::model::CurrentThreadPriority();
  ReceiveRtp(0, 1, 1);
  EXPECT_EQ(kplat::model::CurrentThreadPriority(), before);
}

TEST_F(ReceivePathTest, SapFramesAreHandedOffWithTheirText) {
  struct Case {
    const char* what;
    Frame frame;
    bool handed;
  };
  const Case cases[] = {
      {"67 bytes: no text", SapFrame(SAP_FLAGS_ANNOUNCE, 67), false},
      {"68 bytes: one byte of text", SapFrame(SAP_FLAGS_ANNOUNCE, 68), true},
      {"deletion", SapFrame(SAP_FLAGS_DELETE, 300), true},
      {"other flags", SapFrame(0x21, 300), false},
      {"a receive stream's group is RTP", SapFrame(SAP_FLAGS_ANNOUNCE, 300, RxGroup(0)), false},
      {"another group", SapFrame(SAP_FLAGS_ANNOUNCE, 300, 0xEFFFFFFE), false},
      {"another port", Spoiled(SapFrame(SAP_FLAGS_ANNOUNCE, 300), [](Frame& f) { SetBe16(f, 36, 9876); }),
       false},
      {"TCP", Spoiled(SapFrame(SAP_FLAGS_ANNOUNCE, 300), [](Frame& f) { f[23] = 6; }), false},
      {"a fragment", Spoiled(SapFrame(SAP_FLAGS_ANNOUNCE, 300), [](Frame& f) { SetBe16(f, 20, 0x2000); }),
       false},
      {"UDP length beyond the frame",
       Spoiled(SapFrame(SAP_FLAGS_ANNOUNCE, 300), [](Frame& f) { SetBe16(f, 38, 300 - 34 + 1); }), false},
      {"no text within the datagram, padding after it",
       Spoiled(SapFrame(SAP_FLAGS_ANNOUNCE, 67), [](Frame& f) { f.insert(f.end(), 40, 'x'); }), false},
  };
  for (const Case& c : cases) {
    h_.Receive(c.frame);
    EXPECT_EQ(PendingWorkItems(), c.handed ? 1u : 0u) << c.what;
    EXPECT_EQ(LiveAllocations(SAP_WORK_ITEM_TAG), c.handed ? 1u : 0u) << c.what;
    EXPECT_EQ(h_.Binding()->RefCount, c.handed ? 2 : 1) << c.what;
    RunWorkItems();
    EXPECT_EQ(LiveAllocations(SAP_WORK_ITEM_TAG), 0u) << c.what;
    EXPECT_EQ(h_.Binding()->RefCount, 1) << c.what;
  }
}

// A SAP packet as a device sends it: the 8-byte header with its origin, the
// payload type "application/sdp" with its NUL, then the SDP text.
Frame SapSdpFrame(std::uint8_t flags, std::uint32_t origin, const std::string& sdp) {
  const std::string payload = std::string(8, '\0') + "application/sdp" + '\0' + sdp;
  Frame frame = SapFrame(flags, 42 + payload.size());
  std::copy(payload.begin(), payload.end(), frame.begin() + 42);
  frame[42] = flags;
  SetBe16(frame, 44, 0x4B00);
  SetBe32(frame, 46, origin);
  return frame;
}

std::string StreamSdp(std::uint32_t group, const std::string& name, int channels) {
  return "v=0\r\no=- 1 1 IN IP4 192.168.1.20\r\ns=" + name + "\r\nc=IN IP4 239.69.1." +
         std::to_string(group & 0xFF) + "/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/48000/" +
         std::to_string(channels) + "\r\na=ptime:0.500\r\n";
}

// The stream's own announcer may delete it; a third host's deletion and
// announcement leave it as it is while its sender sends.
TEST_F(ReceivePathTest, SapOfAnotherOriginNeitherDeletesNorReshapesALiveStream) {
  constexpr std::uint32_t kDevice = 0xC0A80114, kThirdHost = 0xC0A80163;
  h_.Receive(SapSdpFrame(SAP_FLAGS_ANNOUNCE, kDevice, StreamSdp(RxGroup(0), "Device", 8)));
  RunWorkItems();
  ASSERT_STREQ(h_.Binding()->RxStreams[0].SessionName, "Device\r");
  ReceiveRtp(0, 1, 0x11);
  ASSERT_EQ(Position(0), 1u);

  h_.Receive(SapSdpFrame(SAP_FLAGS_DELETE, kThirdHost, StreamSdp(RxGroup(0), "Device", 8)));
  h_.Receive(SapSdpFrame(SAP_FLAGS_ANNOUNCE, kThirdHost, StreamSdp(RxGroup(0), "Impostor", 2)));
  EXPECT_EQ(RunWorkItems(), 2u);
  EXPECT_EQ(h_.Binding()->RxStreams[0].GroupAddress, RxGroup(0));
  EXPECT_STREQ(h_.Binding()->RxStreams[0].SessionName, "Device\r");
  EXPECT_EQ(h_.Binding()->RxStreams[0].Channels, 8);
  ReceiveRtp(0, 2, 0x12);
  EXPECT_EQ(Position(0), 2u);
  EXPECT_TRUE(BytesAre(h_.RxSlot(2), kBlock, 0x12));

  h_.Receive(SapSdpFrame(SAP_FLAGS_DELETE, kDevice, StreamSdp(RxGroup(0), "Device", 8)));
  RunWorkItems();
  EXPECT_EQ(h_.Binding()->RxStreams[0].GroupAddress, 0u);
}

TEST_F(ReceivePathTest, QueuedSapWorkIsCappedPerBinding) {
  for (int i = 0; i < 3 * SAP_WORK_ITEM_LIMIT; ++i) h_.Receive(SapFrame(SAP_FLAGS_ANNOUNCE, 400));
  EXPECT_EQ(PendingWorkItems(), static_cast<std::size_t>(SAP_WORK_ITEM_LIMIT));
  EXPECT_EQ(LiveAllocations(SAP_WORK_ITEM_TAG), static_cast<std::size_t>(SAP_WORK_ITEM_LIMIT));
  RunWorkItems();
  h_.Receive(SapFrame(SAP_FLAGS_ANNOUNCE, 400));
  EXPECT_EQ(PendingWorkItems(), 1u) << "the cap frees up as work items run";
  RunWorkItems();
}

TEST_F(ReceivePathTest, FailedSapAllocationsDropTheAnnouncement) {
  kplat::model::FailAllocation(SAP_WORK_ITEM_TAG);
  h_.Receive(SapFrame(SAP_FLAGS_ANNOUNCE, 400));
  EXPECT_EQ(PendingWorkItems(), 0u);
  EXPECT_EQ(h_.Binding()->QueuedSapWorkItems, 0);
  kplat::model::FailAllocation(kplat::PoolTag("IoWk"));
  h_.Receive(SapFrame(SAP_FLAGS_ANNOUNCE, 400));
  EXPECT_EQ(PendingWorkItems(), 0u);
  EXPECT_EQ(LiveAllocations(SAP_WORK_ITEM_TAG), 0u);
  EXPECT_EQ(h_.Binding()->RefCount, 1);
}

}  // namespace
}  // namespace wendrix::test
