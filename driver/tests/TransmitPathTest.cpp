#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "DataPathControl.h"
#include "DataPathHarness.h"
#include "DriverGlobals.h"
#include "PacketBuilders.h"
#include "StreamResources.h"
#include "TxPackets.h"

namespace wendrix::test {
namespace {

using kplat::model::Completion;
using kplat::model::LiveAllocations;

constexpr std::uint32_t kBlock = 8 * 24 * 3;
// At buffer 96 and 24 samples per packet: B = 4 slots of the buffer being sent
// and a reserve of 4 more; the clock sends once B + R wait.
constexpr std::uint64_t kHeld = 8;

struct SentPacket {
  std::uint32_t destination;
  std::uint16_t sequence;
  std::uint32_t timestamp;
  std::vector<std::uint8_t> payload;
};

SentPacket Parse(const Frame& frame) {
  SentPacket packet;
  packet.destination = LoadBe32(frame.data() + 30);
  packet.sequence = LoadBe16(frame.data() + 44);
  packet.timestamp = LoadBe32(frame.data() + 46);
  packet.payload.assign(frame.begin() + RTP_FRAME_HEADER_SIZE, frame.end());
  return packet;
}

// The payload the audio thread would write for stream k of position p.
std::vector<std::uint8_t> Pattern(std::uint64_t position, std::uint32_t stream) {
  std::vector<std::uint8_t> bytes(kBlock);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(position * 31 + stream * 7 + i);
  }
  return bytes;
}

// 16 output channels (two streams to 239.69.1.0 and .1) at 48 kHz with a
// backlog target of 96 / 24 = 4; receive stream 0 clocks the transmission.
class TransmitPathTest : public ::testing::Test {
 protected:
  TransmitPathTest() { Setup(MakeConfig(48000, 8, 16, 96)); }

  void Setup(const PacketConfig& config) {
    h_.Configure(config);
    EXPECT_TRUE(h_.Open());
    h_.AddRxStream(0, 8, 24);
    h_.AddRxStream(1, 8, 24);
    SetTxEnable(h_.Binding(), 1);
  }

  // The audio thread's side: fills positions up to `produced` and publishes.
  void Produce(std::uint64_t produced, std::uint32_t streams = 2) {
    for (std::uint64_t p = produced_; p < produced; ++p) {
      for (std::uint32_t k = 0; k < streams; ++k) {
        const std::vector<std::uint8_t> bytes = Pattern(p, k);
        std::copy(bytes.begin(), bytes.end(), h_.TxSlot(p) + k * kBlock);
      }
    }
    produced_ = produced;
    h_.PublishTx(produced);
  }

  // One received packet of stream `rx`.
  void Clock(std::uint32_t rx = 0) {
    h_.Receive(RtpFrame(RxGroup(rx), sequence_[rx]++, std::vector<std::uint8_t>(kBlock, 0)));
  }

  std::vector<SentPacket> Sent() {
    std::vector<SentPacket> packets;
    for (const Frame& frame : h_.Adapter().TakeSentFrames()) packets.push_back(Parse(frame));
    return packets;
  }

  std::uint64_t Consumed() { return h_.TxHeader()->ConsumedPosition; }

  DataPathHarness h_;
  std::uint64_t produced_ = 0;
  std::uint16_t sequence_[MAX_RX_STREAMS] = {};
};

TEST_F(TransmitPathTest, TwoSlotStepSendsStreamsInOrderPerSlot) {
  Produce(kHeld);  // the reserve is reached
  Clock();
  ASSERT_EQ(Sent().size(), 2u);
  Produce(kHeld + 3);  // more than B + R + 1 waiting: two slots
  Clock();
  const std::vector<SentPacket> sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  const std::uint32_t destinations[] = {kMulticastBase, kMulticastBase + 1, kMulticastBase,
                                        kMulticastBase + 1};
  const std::uint64_t positions[] = {1, 1, 2, 2};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sent[i].destination, destinations[i]) << i;
    EXPECT_EQ(sent[i].sequence, positions[i]) << i;
    EXPECT_EQ(sent[i].timestamp, positions[i] * 24) << i;
    EXPECT_EQ(sent[i].payload, Pattern(positions[i], i % 2)) << i;
  }
  EXPECT_EQ(Consumed(), 3u);
  EXPECT_EQ(h_.Binding()->TxConsumerPosition, 3u);
}

TEST_F(TransmitPathTest, FirstFrameIsByteExact) {
  Produce(kHeld);
  Clock();
  const std::vector<Frame> frames = h_.Adapter().TakeSentFrames();
  ASSERT_EQ(frames.size(), 2u);
  const std::uint8_t header[RTP_FRAME_HEADER_SIZE] = {
      0x01, 0x00, 0x5E, 0x45, 0x01, 0x00, 0x00, 0x22, 0x48, 0x99, 0xAA, 0xBB, 0x08, 0x00,
      0x45, 0xB8, 0x02, 0x68, 0x00, 0x00, 0x40, 0x00, 0x80, 0x11, 0x45, 0xD5, 0xC0, 0xA8,
      0x01, 0x0A, 0xEF, 0x45, 0x01, 0x00, 0x13, 0x8C, 0x13, 0x8C, 0x02, 0x54, 0x00, 0x00,
      0x80, 0x62, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x39};
  ASSERT_EQ(frames[0].size(), RTP_FRAME_HEADER_SIZE + kBlock);
  EXPECT_EQ(Frame(frames[0].begin(), frames[0].begin() + RTP_FRAME_HEADER_SIZE),
            Frame(std::begin(header), std::end(header)));
}

TEST_F(TransmitPathTest, BacklogDecisionTable) {
  struct Case {
    std::uint64_t waiting;
    std::size_t slots;
    std::uint64_t firstPosition;
  };
  // B + R = 8: up to B + R + 1 waiting one slot, above it two, above B + R + 20
  // skip to B + R. The first case reaches the reserve; once reached, one waiting
  // slot is sent.
  const Case cases[] = {{8, 1, 0}, {1, 1, 0}, {9, 1, 0}, {10, 2, 0}, {28, 2, 0}, {29, 1, 21}};
  for (const Case& c : cases) {
    const std::uint64_t consumer = h_.Binding()->TxConsumerPosition;
    Produce(consumer + c.waiting);
    Clock();
    const std::vector<SentPacket> sent = Sent();
    ASSERT_EQ(sent.size(), 2 * c.slots) << c.waiting;
    EXPECT_EQ(sent[0].payload, Pattern(consumer + c.firstPosition, 0)) << c.waiting;
    EXPECT_EQ(Consumed(), consumer + c.firstPosition + c.slots) << c.waiting;
    // Drain what is left so the next case starts empty.
    h_.Binding()->TxConsumerPosition = produced_;
  }
}

TEST_F(TransmitPathTest, UnderrunAdvancesTheRtpClocksByOnePacket) {
  Produce(kHeld);
  for (std::uint64_t i = 0; i < kHeld; ++i) Clock();
  ASSERT_EQ(Sent().size(), 2 * kHeld);
  Clock();  // nothing waits
  Clock();
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Consumed(), kHeld);
  Produce(2 * kHeld);
  Clock();
  const std::vector<SentPacket> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].sequence, kHeld + 2);
  EXPECT_EQ(sent[0].timestamp, (kHeld + 2) * 24);
  EXPECT_EQ(sent[1].sequence, kHeld + 2);
  EXPECT_EQ(sent[0].payload, Pattern(kHeld, 0));
}

// The clock's schedule over a run of packets: each step publishes the audio
// thread's production, clocks a number of received packets and names the
// send-ring positions that leave, in order. B = 4, R = 4.
struct ScheduleStep {
  std::uint64_t produced;
  int packets;
  std::vector<std::uint64_t> sent;
};

struct ScheduleCase {
  std::string name;
  std::vector<ScheduleStep> steps;
};

void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

// The position whose stream-0 pattern the payload carries.
std::uint64_t PositionOf(const std::vector<std::uint8_t>& payload) {
  for (std::uint64_t p = 0; p < 100; ++p) {
    if (payload == Pattern(p, 0)) return p;
  }
  return ~std::uint64_t{0};
}

std::vector<std::uint64_t> Positions(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> positions;
  for (std::uint64_t p = from; p < to; ++p) positions.push_back(p);
  return positions;
}

class ScheduleTest : public TransmitPathTest, public ::testing::WithParamInterface<ScheduleCase> {};

// Every received packet is one packet time on the wire: the RTP clocks advance
// by one per packet, or by two in a two-slot step, and a sent slot carries the
// sequence number of its packet time. A gap is a step that sends nothing.
TEST_P(ScheduleTest, SendsThePositionsOfTheTable) {
  std::uint16_t packetTime = 0;
  int stepIndex = 0;
  for (const ScheduleStep& step : GetParam().steps) {
    Produce(step.produced);
    std::vector<std::uint64_t> positions;
    for (int i = 0; i < step.packets; ++i) {
      Clock();
      const std::vector<SentPacket> sent = Sent();
      for (std::size_t k = 0; k < sent.size(); k += 2) {  // stream 0's packet of each slot
        EXPECT_EQ(sent[k].sequence, static_cast<std::uint16_t>(packetTime + k / 2)) << "step " << stepIndex;
        positions.push_back(PositionOf(sent[k].payload));
      }
      packetTime = static_cast<std::uint16_t>(packetTime + (sent.empty() ? 1 : sent.size() / 2));
    }
    EXPECT_EQ(positions, step.sent) << "step " << stepIndex;
    EXPECT_EQ(h_.Binding()->TxStreams[0].RtpSequence, packetTime) << "step " << stepIndex;
    ++stepIndex;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScheduleTest,
    ::testing::Values(
        ScheduleCase{"start_holds_until_b_plus_r_wait", {{4, 2, {}}, {7, 1, {}}, {8, 1, {0}}, {8, 1, {1}}}},
        // The audio thread packs a buffer every B packets: one slot per packet.
        ScheduleCase{"reserve_reached_one_slot_per_packet",
                     {{8, 4, Positions(0, 4)}, {12, 4, Positions(4, 8)}, {16, 4, Positions(8, 12)}}},
        // A buffer packed B packets late: the reserve is sent meanwhile.
        ScheduleCase{
            "late_production_sends_the_reserve",
            {{8, 4, Positions(0, 4)}, {8, 4, Positions(4, 8)}, {16, 1, {8}}, {16, 3, Positions(9, 12)}}},
        // Packets that were held up on the network arrive together.
        ScheduleCase{"burst_of_input_after_a_gap",
                     {{8, 4, Positions(0, 4)}, {12, 8, Positions(4, 12)}, {20, 1, {12}}}},
        ScheduleCase{"underrun_and_rebuild",
                     {{8, 9, Positions(0, 8)}, {12, 1, {}}, {15, 2, {}}, {16, 1, {8}}, {16, 1, {9}}}},
        // The reserve reached with more waiting: the oldest are dropped, at the
        // start and at a rebuild alike.
        ScheduleCase{"reserve_reached_above_b_plus_r", {{11, 1, {3}}, {11, 1, {4}}}},
        ScheduleCase{"underrun_and_rebuild_above_b_plus_r",
                     {{8, 9, Positions(0, 8)}, {15, 1, {}}, {19, 1, {11}}, {19, 1, {12}}}},
        ScheduleCase{"catch_up_above_b_plus_r_plus_1", {{8, 1, {0}}, {11, 2, Positions(1, 4)}, {11, 1, {4}}}},
        ScheduleCase{"skip_ahead_above_b_plus_r_plus_20", {{29, 1, {21}}, {29, 1, {22}}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(TransmitPathTest, PayloadCrossingAPageIsSentWhole) {
  // Slot 3's first block spans bytes 3648..4223 of the ring: across 4096.
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(h_.Binding()->TxRing.Memory) % kplat::PAGE_SIZE, 0u);
  Produce(kHeld);
  for (int i = 0; i < 4; ++i) Clock();
  const std::vector<SentPacket> sent = Sent();
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[6].payload, Pattern(3, 0));
  EXPECT_EQ(sent[7].payload, Pattern(3, 1));
}

// A host buffer of 3000 packets: with a reserve of as many the clock would
// wait for 6000 slots, more than the audio thread keeps in the send ring (it
// stops RING_SLOT_COUNT ahead of the consumed position), and never send.
TEST_F(TransmitPathTest, BufferTooLargeForTheSendRingStillSends) {
  Setup(MakeConfig(48000, 8, 16, 3000 * 24));
  Produce(Consumed() + RING_SLOT_COUNT);  // as full as the audio thread fills it
  Clock();
  const std::vector<SentPacket> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, Pattern(RING_SLOT_COUNT - TX_MAX_HELD_SLOTS, 0));
}

TEST_F(TransmitPathTest, InactiveStreamTakesNoBlock) {
  Setup(MakeConfig(48000, 8, 24, 96));  // three streams
  h_.Binding()->TxStreams[1].Active = 0;
  Produce(kHeld);
  Clock();
  const std::vector<SentPacket> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].destination, kMulticastBase);
  EXPECT_EQ(sent[1].destination, kMulticastBase + 2);
  EXPECT_EQ(sent[1].payload, Pattern(0, 1)) << "the block right after stream 0's";
}

TEST_F(TransmitPathTest, OnlyTheFirstActiveStreamClocksAndOnlyWhileEnabled) {
  Produce(kHeld);
  Clock(1);
  EXPECT_TRUE(Sent().empty());
  SetTxEnable(h_.Binding(), 0);
  Clock(0);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(h_.Binding()->TxStreams[0].RtpSequence, 0u) << "the counters stand still";
  SetTxEnable(h_.Binding(), 1);
  Clock(0);
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(TransmitPathTest, CompletionReturnsDescriptorsWhateverItsStatus) {
  h_.Adapter().SetSendCompletion(Completion::Deferred);
  h_.Adapter().SetSendStatus(NDIS_STATUS_FAILURE);
  const kplat::ULONG free = kplat::QueryDepthSList(&h_.Binding()->TxPackets->FreeDescriptors);
  Produce(kHeld);
  Clock();
  EXPECT_EQ(h_.Adapter().SendsInFlight(), 2u);
  EXPECT_EQ(h_.Binding()->PendingOps, 2);
  EXPECT_EQ(h_.Binding()->RefCount, 3);
  EXPECT_EQ(kplat::QueryDepthSList(&h_.Binding()->TxPackets->FreeDescriptors), free - 2);
  EXPECT_EQ(h_.Adapter().CompleteSends(), 2u);
  EXPECT_EQ(h_.Binding()->PendingOps, 0);
  EXPECT_EQ(h_.Binding()->RefCount, 1);
  EXPECT_EQ(kplat::QueryDepthSList(&h_.Binding()->TxPackets->FreeDescriptors), free);
}

TEST_F(TransmitPathTest, LastCompletionWhileClosingSetsTheDrainEvent) {
  h_.Adapter().SetSendCompletion(Completion::Deferred);
  Produce(kHeld);
  Clock();
  kplat::KEVENT drained;
  kplat::KeInitializeEvent(&drained, kplat::NotificationEvent, false);
  BindingContext* binding = h_.Binding();
  binding->Flags = BINDING_STATE_CLOSING;
  binding->DrainEvent = &drained;
  EXPECT_EQ(h_.Adapter().CompleteSends(), 2u);
  EXPECT_EQ(kplat::KeReadStateEvent(&drained), 1);
  EXPECT_EQ(binding->DrainEvent, nullptr);
  binding->Flags = BINDING_STATE_BOUND;
}

TEST_F(TransmitPathTest, ReleasingTheRingsWaitsForPacketsInFlight) {
  h_.Adapter().SetSendCompletion(Completion::Deferred);
  Produce(kHeld);
  Clock();
  ASSERT_EQ(h_.Adapter().SendsInFlight(), 2u);
  h_.Close();
  EXPECT_EQ(LiveAllocations(TX_RING_TAG), 1u) << "the packets still read the send ring";
  EXPECT_GT(LiveAllocations(PACKET_TAG), 0u);
  EXPECT_EQ(h_.Adapter().CompleteSends(), 2u);
  EXPECT_EQ(LiveAllocations(TX_RING_TAG), 0u);
  EXPECT_EQ(LiveAllocations(PACKET_TAG), 0u);
  const std::vector<SentPacket> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].payload, Pattern(0, 1));
}

TEST_F(TransmitPathTest, BlocksBeyondTheSlotAreNotSentButCountersAdvance) {
  // The rings were made for 16 output channels; now 24 are configured.
  h_.Configure(MakeConfig(48000, 8, 24, 96));
  Produce(kHeld);
  Clock();
  const std::vector<SentPacket> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(h_.Binding()->TxStreams[2].RtpSequence, 1u);
}

TEST_F(TransmitPathTest, EveryPacketOfAStepKeepsTheBlockSizeItWasCheckedWith) {
  // Another binding's configuration switches the driver-wide samples per
  // packet to 48 while stream 0's packet is being sent. Stream 1's packet of
  // the same slot must still carry its own 576-byte block, not 1152 bytes
  // that run into the next slot (or past the end of the ring).
  h_.OnSendCompletion([] { WriteStreamValues(DriverStreamValues{ReadTxStreamCount(), 48}); });
  Produce(kHeld + 1);
  h_.PublishTx(kHeld);
  Clock();
  h_.OnSendCompletion(nullptr);
  const std::vector<Frame> frames = h_.Adapter().TakeSentFrames();
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_EQ(frames[1].size(), RTP_FRAME_HEADER_SIZE + kBlock);
  EXPECT_EQ(Parse(frames[1]).payload, Pattern(0, 1));
  EXPECT_EQ(LoadBe16(frames[1].data() + 16), kBlock + 40) << "IPv4 total length";
  EXPECT_EQ(h_.Binding()->TxStreams[1].RtpTimestamp, 24u);
}

struct ReconfigureCase {
  std::string name;
  PacketConfig next;
  bool clockGoesOn;
};

void PrintTo(const ReconfigureCase& c, std::ostream* os) { *os << c.name; }

PacketConfig WithBase(PacketConfig config, std::uint32_t base) {
  config.MulticastBase = ByteSwap32(base);
  return config;
}

class ReconfigureTest : public TransmitPathTest, public ::testing::WithParamInterface<ReconfigureCase> {};

// A new host session configures the driver again and re-opens the binding
// before it streams. Output streams that stay as they were keep their RTP
// clock: a receiver sees the stream go on after a gap, not sequence numbers
// going back over ones it holds already. A stream defined anew starts at 0.
TEST_P(ReconfigureTest, UnchangedOutputStreamsKeepTheirRtpClock) {
  const ReconfigureCase& c = GetParam();
  Produce(kHeld);
  for (int i = 0; i < 3; ++i) Clock();
  ASSERT_EQ(Sent().size(), 6u);

  h_.Configure(c.next);
  h_.Close();
  ASSERT_TRUE(h_.Open());
  h_.AddRxStream(0, 8, 24);
  produced_ = 0;
  Produce(h_.Binding()->TxBacklogTarget + h_.Binding()->TxReserve);
  Clock();
  const std::vector<SentPacket> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const SentPacket& packet : sent) {
    EXPECT_EQ(packet.sequence, c.clockGoesOn ? 3u : 0u);
    EXPECT_EQ(packet.timestamp, c.clockGoesOn ? 3u * 24 : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReconfigureTest,
    ::testing::Values(ReconfigureCase{"same_configuration", MakeConfig(48000, 8, 16, 96), true},
                      ReconfigureCase{"other_buffer_size_and_inputs", MakeConfig(48000, 16, 16, 144), true},
                      ReconfigureCase{"other_multicast_base",
                                      WithBase(MakeConfig(48000, 8, 16, 96), kMulticastBase + 0x100), false},
                      ReconfigureCase{"other_rate", MakeConfig(96000, 8, 16, 96), false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace wendrix::test
