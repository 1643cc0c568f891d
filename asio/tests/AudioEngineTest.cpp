/*
 * Drives an AudioEngine turn by turn on the test's own thread, with the transport's rings in
 * memory on one side and a double-buffered host on the other. A test fills receive slots,
 * publishes a position and runs a turn; the engine then decodes into the ChannelFifo, calls the
 * host for whole buffers and packs the host's output into the send ring. Start has to succeed
 * first, and the first signalled turn only sets the start position, so the tests spend one Step on
 * that before audio counts. Results are read from the ring positions, the fifo counters and the
 * host's switch records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "AudioEngine.h"
#include "AudioEngineRig.h"

namespace {

using audiotest::FakeTransport;
using audiotest::TestHost;

// One engine between a fake kernel and a test host, driven turn by turn.
struct Rig {
  // A slot holds 3 bytes per channel and sample, so 2 channels at 24 samples make 144 bytes. A
  // small txSlotCount lets a test fill the send ring within one buffer.
  Rig(int inputs, int outputs, int bufferSize, std::uint32_t samplesPerPacket = 24,
      std::uint32_t txSlotCount = wendrix::RING_SLOT_COUNT)
      : transport(static_cast<std::uint32_t>(inputs) * samplesPerPacket * 3,
                  static_cast<std::uint32_t>(outputs) * samplesPerPacket * 3, txSlotCount),
        host(inputs, outputs, bufferSize),
        engine(transport, fifo, host.View(), {bufferSize, inputs, outputs, samplesPerPacket},
               &audiotest::CountingLog) {
    // The stream table has to cover the inputs, since input channels without a stream are decoded
    // as silence.
    transport.SetStreams(inputs);
  }

  // The kernel publishes up to produced and sets the event; the engine turns.
  void Step(std::uint64_t produced) {
    // The position must be stored before the turn, because the turn works up to the position it
    // finds. Turn(true) stands for a wait that returned the event, Turn(false) for one that timed
    // out.
    transport.Publish(produced);
    engine.Turn(true);
  }

  // The order of these members matters: the engine is built last, from the three above it, and
  // destroyed first, while they still exist.
  FakeTransport transport;
  ChannelFifo fifo;
  TestHost host;
  AudioEngine engine;
};

struct CadenceCase {
  int bufferSize;
  std::uint32_t samplesPerPacket;
  int slots;
};

// GoogleTest finds PrintTo through the type's namespace, so it has to stay next to the type; a
// failing case is then shown in words instead of raw bytes.
void PrintTo(const CadenceCase& c, std::ostream* os) {
  *os << "buffer " << c.bufferSize << ", " << c.samplesPerPacket << " per packet, " << c.slots << " slots";
}

class CadenceTest : public ::testing::TestWithParam<CadenceCase> {};

// One slot per turn: a switch on exactly the turns where a whole buffer is in,
// the rest carried over to the next buffer.
TEST_P(CadenceTest, SwitchesOnEveryWholeBuffer) {
  const CadenceCase c = GetParam();
  Rig rig(2, 2, c.bufferSize, c.samplesPerPacket);
  ASSERT_TRUE(rig.engine.Start());
  // This signal sets the start position and decodes nothing. Starting at 1000 shows that the
  // counts below follow the distance from the start, not the absolute position.
  rig.Step(1000);
  for (int k = 1; k <= c.slots; ++k) {
    rig.Step(1000 + static_cast<std::uint64_t>(k));
    // With a buffer of 128 and 24 per packet, slot 6 brings the total to 144: one switch, 16
    // samples left. Slot 16 brings it to 384: three switches, nothing left.
    const std::uint32_t received = static_cast<std::uint32_t>(k) * c.samplesPerPacket;
    const int switches = static_cast<int>(received / static_cast<std::uint32_t>(c.bufferSize));
    ASSERT_EQ(rig.host.switches.load(), switches) << "after slot " << k;
    ASSERT_EQ(rig.fifo.RxLevel(), received - static_cast<std::uint32_t>(switches * c.bufferSize));
    ASSERT_EQ(rig.host.samplePosition.load(), static_cast<double>(switches) * c.bufferSize);
    // After a switch bufferIndex already names the half for the next one: it is 1 after the first
    // switch, which itself was called with 0.
    ASSERT_EQ(rig.host.bufferIndex, switches % 2);
    ASSERT_EQ(rig.transport.rx.Consumed(), 1000u + static_cast<std::uint64_t>(k));
  }
  // The host fills one half while the other plays, so the halves have to alternate from 0 without
  // a repeat or a gap.
  for (std::size_t i = 0; i < rig.host.switchIndexes.size(); ++i)
    EXPECT_EQ(rig.host.switchIndexes[i], int(i % 2));
}

// The table mixes buffers that are a multiple of the packet (144 = 6 x 24), buffers that leave a
// remainder (128), one barely larger than a packet (32) and one that needs over twenty packets
// (1000 at 48).
INSTANTIATE_TEST_SUITE_P(Table, CadenceTest,
                         ::testing::Values(CadenceCase{144, 24, 6}, CadenceCase{128, 24, 6},
                                           CadenceCase{128, 24, 64}, CadenceCase{144, 24, 60},
                                           CadenceCase{144, 48, 30}, CadenceCase{32, 24, 20},
                                           CadenceCase{1000, 48, 100}));

TEST(AudioEngine, BatchOfSlotsSwitchesAsOftenAsSingleSlots) {
  Rig rig(2, 2, 128);
  ASSERT_TRUE(rig.engine.Start());
  rig.Step(0);
  rig.Step(50);  // 1200 samples: 9 buffers, 48 left
  EXPECT_EQ(rig.host.switches.load(), 9);
  EXPECT_EQ(rig.fifo.RxLevel(), 48u);
  // The stream table is read once for the whole batch of 50 slots, and not at all for the signal
  // that set the position.
  EXPECT_EQ(rig.transport.streamStatusReads.load(), 1);
}

struct LateTurnCase {
  int bufferSize;
  std::uint32_t samplesPerPacket;
  int lateSlots;
};

void PrintTo(const LateTurnCase& c, std::ostream* os) {
  *os << "buffer " << c.bufferSize << ", " << c.samplesPerPacket << " per packet, " << c.lateSlots
      << " slots late";
}

class LateTurnTest : public ::testing::TestWithParam<LateTurnCase> {};

// A turn that comes late covers several packets at once. It hands the host every
// whole buffer they hold and packs every whole packet time of the output, so the
// send ring refills Wendrix's reserve in that one turn: the slots on-time turns
// would have packed, with the same audio, no more and no less.
TEST_P(LateTurnTest, PacksEveryWholePacketTimeOfTheBuffersItSwitches) {
  // S and the products below are int, so the divisions in packed cut off towards zero, which is
  // what the formula relies on.
  const LateTurnCase c = GetParam();
  const auto S = static_cast<int>(c.samplesPerPacket);
  // Evaluated from left to right: whole buffers first, then whole packets of those. With buffer
  // 128 and 24 per packet, 19 slots are 456 samples, 3 buffers, 384 samples, 16 packets.
  // Reordering the factors would change the result.
  const auto packed = [&](int slots) {
    return static_cast<std::uint64_t>(slots * S / c.bufferSize * c.bufferSize / S);
  };
  // Eight channels fill one send block exactly. Packing writes whole 8-channel blocks, so a
  // narrower slot would carry no audio to compare.
  Rig rig(8, 8, c.bufferSize, c.samplesPerPacket);
  rig.host.Loopback();
  ASSERT_TRUE(rig.engine.Start());
  const int before = 12;
  const int slots = before + c.lateSlots + 12;
  const std::uint32_t slotSize = 8 * c.samplesPerPacket * 3;
  // The seed is fixed by the case, so a failure repeats with the same bytes.
  std::mt19937 random(static_cast<std::uint32_t>(c.lateSlots));
  for (int k = 0; k < slots; ++k) {
    std::uint8_t* slot = rig.transport.rx.Slot(static_cast<std::uint64_t>(k));
    for (std::uint32_t i = 0; i < slotSize; ++i) slot[i] = static_cast<std::uint8_t>(random());
  }
  rig.Step(0);
  for (int k = 1; k <= before; ++k) rig.Step(static_cast<std::uint64_t>(k));
  ASSERT_EQ(rig.transport.tx.Produced(), packed(before));

  // A single turn now covers all the late slots. For buffer 128 and 7 late slots the total goes
  // from 12 to 19 packets, the switches from 2 to 3 and the send position from 10 to 16.
  rig.Step(static_cast<std::uint64_t>(before + c.lateSlots));
  EXPECT_EQ(rig.host.switches.load(), (before + c.lateSlots) * S / c.bufferSize);
  EXPECT_EQ(rig.transport.tx.Produced(), packed(before + c.lateSlots));
  // What stays behind is less than a packet, as more would mean that a packet which could have
  // been sent was kept back.
  EXPECT_LT(rig.fifo.TxLevel(), c.samplesPerPacket);

  // On-time turns follow the late one, to show that it left no gap, repeat or shift in the audio
  // after it.
  for (int k = before + c.lateSlots + 1; k <= slots; ++k) rig.Step(static_cast<std::uint64_t>(k));
  ASSERT_EQ(rig.transport.tx.Produced(), packed(slots));
  for (std::uint64_t k = 0; k < packed(slots); ++k) {
    ASSERT_EQ(std::memcmp(rig.transport.tx.Slot(k), rig.transport.rx.Slot(k), slotSize), 0) << "slot " << k;
  }
}

// The last case is late by the largest distance that is still decoded; one slot more would be
// skipped as a resync.
INSTANTIATE_TEST_SUITE_P(Table, LateTurnTest,
                         ::testing::Values(LateTurnCase{144, 24, 5}, LateTurnCase{144, 24, 13},
                                           LateTurnCase{128, 24, 7}, LateTurnCase{96, 48, 3},
                                           LateTurnCase{144, 24,
                                                        static_cast<int>(wendrix::RX_RESYNC_SLOTS)}));

TEST(AudioEngine, FirstSignalOnlyFixesThePosition) {
  Rig rig(2, 2, 144);
  ASSERT_TRUE(rig.engine.Start());
  // A value the engine would not write itself, so that any store during the first signal would
  // show.
  rig.transport.rx.SetConsumed(12345);
  rig.Step(7);
  EXPECT_EQ(rig.fifo.RxWrite, 0u);
  EXPECT_EQ(rig.transport.rx.Consumed(), 12345u);
  EXPECT_EQ(rig.transport.streamStatusReads.load(), 0);

  // The start position is 7, so slots 7 and 8 are decoded: 2 x 24 = 48 samples, and 9 is stored as
  // consumed.
  rig.Step(9);
  EXPECT_EQ(rig.fifo.RxWrite, 48u);
  EXPECT_EQ(rig.transport.rx.Consumed(), 9u);
  EXPECT_EQ(rig.transport.streamStatusReads.load(), 1);
}

TEST(AudioEngine, TimeOutTurnsChangeNothing) {
  Rig rig(2, 2, 144);
  ASSERT_TRUE(rig.engine.Start());
  rig.Step(0);
  // Slots are waiting in the ring, yet a turn without the event must not take them.
  rig.transport.Publish(30);
  for (int i = 0; i < 10; ++i) rig.engine.Turn(false);
  EXPECT_EQ(rig.fifo.RxWrite, 0u);
  EXPECT_EQ(rig.host.switches.load(), 0);
}

// Each case starts at position 100; to is the next published position and decodedSlots the number
// of slots expected to reach the fifo.
struct ResyncCase {
  std::string name;
  std::uint64_t to;
  std::uint32_t decodedSlots;
};

void PrintTo(const ResyncCase& c, std::ostream* os) { *os << c.name; }

class ResyncTest : public ::testing::TestWithParam<ResyncCase> {};

TEST_P(ResyncTest, SkipsWhatIsTooFarAheadOrBehind) {
  const ResyncCase& c = GetParam();
  Rig rig(2, 2, 144);
  ASSERT_TRUE(rig.engine.Start());
  rig.Step(100);
  rig.Step(c.to);
  // A jump is taken whole or not at all: 150 gives 50 x 24 = 1200 samples, while 151 gives none
  // rather than the newest 50.
  EXPECT_EQ(rig.fifo.RxWrite, c.decodedSlots * 24);
  // Wherever it stands now, the next slot is decoded from there.
  rig.Step(c.to + 1);
  EXPECT_EQ(rig.fifo.RxWrite, (c.decodedSlots + 1) * 24);
  EXPECT_EQ(rig.transport.rx.Consumed(), c.to + 1);
}

INSTANTIATE_TEST_SUITE_P(Table, ResyncTest,
                         ::testing::Values(ResyncCase{"fifty_ahead_decoded", 150, 50},
                                           ResyncCase{"fiftyone_ahead_skipped", 151, 0},
                                           ResyncCase{"behind_skipped", 40, 0},
                                           ResyncCase{"unchanged", 100, 0}),
                         [](const auto& info) { return info.param.name; });

// The receive ring has 5000 slots, so position 4999 is its last slot and 5000 lands on slot 0.
// Positions themselves keep counting and are reduced just for the slot address.
TEST(AudioEngine, PositionsPastTheLastSlotWrapToTheFirst) {
  Rig rig(2, 2, 48);
  ASSERT_TRUE(rig.engine.Start());
  for (std::uint32_t j = 0; j < 24; ++j) {
    // The stride of 6 bytes is one frame of 2 channels, so only channel 0 is written. The first
    // byte tells the slots apart and the third numbers the sample, which shows up as j << 8 after
    // decoding.
    std::uint8_t* last = rig.transport.rx.Slot(4999) + j * 6;
    std::uint8_t* first = rig.transport.rx.Slot(5000) + j * 6;
    last[0] = 0x11;
    last[2] = static_cast<std::uint8_t>(j);
    first[0] = 0x22;
    first[2] = static_cast<std::uint8_t>(j);
  }
  rig.Step(4999);
  // Two slots of 24 samples fill the buffer of 48, so one switch delivers the last slot followed
  // by the first.
  rig.Step(5001);
  ASSERT_EQ(rig.host.switches.load(), 1);
  const std::int32_t* input = rig.host.Input(0, 0);
  for (std::int32_t j = 0; j < 24; ++j) {
    EXPECT_EQ(input[j], 0x11000000 | (j << 8));
    EXPECT_EQ(input[24 + j], 0x22000000 | (j << 8));
  }
  EXPECT_EQ(rig.transport.rx.Consumed(), 5001u);
}

TEST(AudioEngine, FullSendRingDropsPacketTimesAndKeepsItsPosition) {
  Rig rig(2, 2, 144, 24, 4);
  ASSERT_TRUE(rig.engine.Start());
  rig.Step(0);
  rig.Step(6);  // one buffer: six packet times, room for four
  EXPECT_EQ(rig.engine.SendCount(), 4u);
  EXPECT_EQ(rig.transport.tx.Produced(), 4u);
  // All 144 samples leave the fifo though only 96 were sent. Keeping the other two packets would
  // delay all later output by their length.
  EXPECT_EQ(rig.fifo.TxRead, 144u);
  EXPECT_EQ(rig.fifo.TxLevel(), 0u);

  // The engine counts its sent slots itself and does not read this position back, so the foreign
  // 77 is replaced by 4 on the next turn.
  rig.transport.tx.SetProduced(77);
  rig.Step(12);  // the kernel took nothing: all six dropped, the position stored again
  EXPECT_EQ(rig.engine.SendCount(), 4u);
  EXPECT_EQ(rig.transport.tx.Produced(), 4u);
  EXPECT_EQ(rig.fifo.TxRead, 288u);

  // With 4 sent and 3 consumed, one of the four slots is still in use. Three of the next six
  // packets fit, which takes the count to 7, and the other three are dropped.
  rig.transport.tx.SetConsumed(3);
  rig.Step(18);
  EXPECT_EQ(rig.engine.SendCount(), 7u);
  EXPECT_EQ(rig.transport.tx.Produced(), 7u);
}

TEST(AudioEngine, TransmitOffAtStartSendsNothingForTheWholeRun) {
  Rig rig(2, 2, 144);
  rig.transport.txEnable = 0;
  ASSERT_TRUE(rig.engine.Start());
  EXPECT_FALSE(rig.engine.Transmitting());
  rig.Step(0);
  rig.Step(12);
  // The choice was made in Start, so enabling transmit in the middle of a run changes nothing
  // until another Start.
  rig.transport.txEnable = 1;
  rig.Step(24);
  EXPECT_EQ(rig.host.switches.load(), 4);
  EXPECT_EQ(rig.fifo.TxWrite, 0u);
  EXPECT_EQ(rig.transport.tx.Produced(), 0u);
  // The list holds C strings; comparing through string_view compares their text instead of their
  // addresses.
  EXPECT_EQ(std::count(rig.transport.startCalls.begin(), rig.transport.startCalls.end(),
                       std::string_view("MapTxRing")),
            0);
}

TEST(AudioEngine, StartAsksInItsOrder) {
  Rig rig(2, 2, 144);
  ASSERT_TRUE(rig.engine.Start());
  // Copied into strings for the same reason: the comparison has to be by content.
  const std::vector<std::string> calls(rig.transport.startCalls.begin(), rig.transport.startCalls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"SetAuxFlag", "CreateRxEvent", "RegisterRxEvent", "MapRxRing",
                                             "MapTxRing"}));
  // The rig's flag starts at 0xFF, so 0 proves that Start wrote it.
  EXPECT_EQ(rig.transport.auxFlag, 0);
}

struct MissedSwitchCase {
  std::string name;
  // Applied after Loopback and before Start, so a case can wrap or remove what the rig has already
  // set up.
  std::function<void(Rig&)> missSwitches;  // the host misses every switch after the first, or all
  int switches;
};

void PrintTo(const MissedSwitchCase& c, std::ostream* os) { *os << c.name; }

class MissedSwitchTest : public ::testing::TestWithParam<MissedSwitchCase> {};

// Two buffers arrive in one batch. A buffer that the host is not handed (its
// run is being stopped meanwhile, or it has no callbacks) has no output of its
// own: nothing goes out for it, and no output half goes out a second time.
TEST_P(MissedSwitchTest, OnlyOutputOfTheHostsOwnSwitchesIsSent) {
  const MissedSwitchCase& c = GetParam();
  Rig rig(8, 8, 144);
  rig.host.Loopback();
  c.missSwitches(rig);
  const std::uint32_t slotSize = rig.transport.rx.Mapping().slotSize;
  std::mt19937 random(7);
  for (std::uint64_t p = 0; p < 12; ++p) {
    for (std::uint32_t i = 0; i < slotSize; ++i)
      rig.transport.rx.Slot(p)[i] = static_cast<std::uint8_t>(random());
  }
  ASSERT_TRUE(rig.engine.Start());
  rig.Step(0);
  // Twelve slots are 288 samples, two whole buffers, so the second is still due when the first
  // switch has ended the run.
  rig.Step(12);

  EXPECT_EQ(rig.host.switches.load(), c.switches);
  EXPECT_EQ(rig.host.bufferIndex, c.switches % 2);
  EXPECT_EQ(rig.host.samplePosition.load(), 144.0 * c.switches);
  // A switch yields 144 samples, which is 6 packets of 24. Without a switch no packet may appear,
  // not even one of silence.
  const std::uint64_t sent = 6 * static_cast<std::uint64_t>(c.switches);
  ASSERT_EQ(rig.transport.tx.Produced(), sent);
  for (std::uint64_t p = 0; p < sent; ++p)
    EXPECT_EQ(std::memcmp(rig.transport.tx.Slot(p), rig.transport.rx.Slot(p), slotSize), 0) << "slot " << p;
  EXPECT_EQ(rig.fifo.TxLevel(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MissedSwitchTest,
    ::testing::Values(MissedSwitchCase{"stopped_during_the_batch",
                                       [](Rig& rig) {
                                         // The loopback is copied before onSwitch is replaced.
                                         // Captured by reference to onSwitch, it would end up
                                         // calling itself.
                                         const auto loopback = rig.host.onSwitch;
                                         rig.host.onSwitch = [&rig, loopback](std::int32_t half) {
                                           loopback(half);
                                           rig.transport.running = false;
                                         };
                                       },
                                       1},
                      MissedSwitchCase{"no_callbacks", [](Rig& rig) { rig.host.callbacks = nullptr; }, 0}),
    [](const auto& info) { return info.param.name; });

TEST(AudioEngine, NoSwitchWhileTheRunningFlagIsClear) {
  Rig rig(2, 2, 144);
  ASSERT_TRUE(rig.engine.Start());
  rig.transport.running = false;
  rig.Step(0);
  // A whole buffer is in after this turn, so it is the cleared flag alone that holds the switch
  // back.
  rig.Step(6);
  EXPECT_EQ(rig.host.switches.load(), 0);
  EXPECT_EQ(rig.host.bufferIndex, 0);
}

// Received audio that the host copies from input to output leaves in the send
// ring byte for byte: send slot m carries receive slot m of the run.
TEST(AudioEngine, LoopbackIsBitExact) {
  for (std::uint32_t samples : {24u, 48u}) {
    Rig rig(16, 16, 144, samples);
    rig.host.Loopback();
    ASSERT_TRUE(rig.engine.Start());
    // Positions 4990 to 5133 are used, which pass slot 4999 after ten slots.
    const std::uint64_t first = 4990;  // the receive ring wraps during the run
    std::mt19937 random(samples);
    const std::uint32_t slotSize = 16 * samples * 3;
    const int slots = 144;
    for (int k = 0; k < slots; ++k) {
      std::uint8_t* slot = rig.transport.rx.Slot(first + static_cast<std::uint64_t>(k));
      for (std::uint32_t i = 0; i < slotSize; ++i) slot[i] = static_cast<std::uint8_t>(random());
    }
    rig.Step(first);
    // Batches of five slots do not line up with the buffer: 5 x 24 = 120 of 144 samples. The last
    // batch is cut to four by min, so it ends on slot 144.
    for (int k = 1; k <= slots; k += 5) rig.Step(first + static_cast<std::uint64_t>(std::min(k + 4, slots)));
    // No remainder is left at either rate: 144 slots give 24 buffers at 24 samples and 48 buffers
    // at 48.
    ASSERT_EQ(rig.transport.tx.Produced(), static_cast<std::uint64_t>(slots));
    for (int k = 0; k < slots; ++k) {
      ASSERT_EQ(std::memcmp(rig.transport.tx.Slot(static_cast<std::uint64_t>(k)),
                            rig.transport.rx.Slot(first + static_cast<std::uint64_t>(k)), slotSize),
                0)
          << "slot " << k << " at " << samples << " samples per packet";
    }
  }
}

struct RefusalCase {
  std::string name;
  std::function<void(FakeTransport&)> breakTransport;
  AudioEngineSettings settings;
};

std::vector<RefusalCase> RefusalCases() {
  const AudioEngineSettings good{144, 8, 8, 24};
  // Each bad setting starts from the good set and changes a single field, so that field alone can
  // be the cause of the refusal.
  const auto settings = [good](std::function<void(AudioEngineSettings&)> change) {
    AudioEngineSettings s = good;
    change(s);
    return s;
  };
  const auto none = [](FakeTransport&) {};
  return {
      {"no_event", [](FakeTransport& t) { t.failCreateEvent = true; }, good},
      {"event_not_registered", [](FakeTransport& t) { t.failRegister = true; }, good},
      {"receive_ring_not_mapped", [](FakeTransport& t) { t.failMapRx = true; }, good},
      {"send_ring_not_mapped", [](FakeTransport& t) { t.failMapTx = true; }, good},
      {"receive_ring_of_no_slots",
       [](FakeTransport& t) {
         // The size covers more than this ring claims, so only the slot count of 0 is left to
         // refuse.
         t.rxMappingOverride = MappedRing{t.rx.Header(), 192 + 576, 576, 0};
       },
       good},
      {"receive_ring_larger_than_mapped",
       [](FakeTransport& t) {
         MappedRing m = t.rx.Mapping();
         // One byte short is enough: the last slot would reach past the mapping.
         m.mappedSize -= 1;
         t.rxMappingOverride = m;
       },
       good},
      {"receive_ring_without_address",
       [](FakeTransport& t) {
         MappedRing m = t.rx.Mapping();
         m.header = nullptr;
         t.rxMappingOverride = m;
       },
       good},
      {"send_ring_of_no_slots",
       [](FakeTransport& t) {
         // 192 bytes is exactly the size for zero slots, so a check of the size alone would accept
         // it.
         t.txMappingOverride = MappedRing{t.tx.Header(), 192, 576, 0};
       },
       good},
      // 576 x 7456541 + 192 is 512 modulo 2^32: a 32-bit product would take it as matching.
      {"send_ring_size_wrapping_32_bits",
       [](FakeTransport& t) {
         t.txMappingOverride = MappedRing{t.tx.Header(), 512, 576, 7456541};
       },
       good},
      {"buffer_size_0", none, settings([](auto& s) { s.bufferSize = 0; })},
      {"buffer_size_beyond_the_fifo", none,
       settings([](auto& s) { s.bufferSize = FIFO_MAX_BUFFER_SIZE + 1; })},
      {"samples_per_packet_0", none, settings([](auto& s) { s.samplesPerPacket = 0; })},
      {"samples_per_packet_32", none, settings([](auto& s) { s.samplesPerPacket = 32; })},
      {"65_inputs", none, settings([](auto& s) { s.inputChannels = 65; })},
      {"negative_outputs", none, settings([](auto& s) { s.outputChannels = -1; })},
  };
}

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, StartFailsAndTheEventIsClosed) {
  const RefusalCase& c = GetParam();
  FakeTransport transport(576, 576);
  c.breakTransport(transport);
  ChannelFifo fifo;
  TestHost host(8, 8, 144);
  {
    // The inner scope destroys the engine before the events are counted, so an event may be closed
    // by Start or by the destructor.
    AudioEngine engine(transport, fifo, host.View(), c.settings, &audiotest::CountingLog);
    EXPECT_FALSE(engine.Start());
  }
  EXPECT_EQ(transport.eventsClosed.load(), transport.eventsCreated.load());
}

INSTANTIATE_TEST_SUITE_P(Table, RefusalTest, ::testing::ValuesIn(RefusalCases()),
                         [](const auto& info) { return info.param.name; });

// The counterpart to the refusals: 64 channels and the largest buffer are accepted, while 65 or
// one sample more is not.
TEST(AudioEngine, LargestAcceptedSettingsStart) {
  FakeTransport transport(64 * 48 * 3, 64 * 48 * 3, 8);
  ChannelFifo fifo;
  TestHost host(64, 64, FIFO_MAX_BUFFER_SIZE);
  AudioEngine engine(transport, fifo, host.View(), {FIFO_MAX_BUFFER_SIZE, 64, 64, 48},
                     &audiotest::CountingLog);
  EXPECT_TRUE(engine.Start());
}

}  // namespace
