// Senders that jump in their sequence numbers, lag, go quiet and start late,
// seen by a consumer that follows the receive ring's rules: every position it
// reads must hold silence or the audio that arrived for that very position, it
// reads no position twice, and no packet may clear more than RX_RESYNC_SLOTS
// slots.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "DataPathHarness.h"
#include "ReceivePath.h"
#include "kplat/model/Session.h"

namespace wendrix::test {
namespace {

constexpr std::uint32_t kBlock = 8 * 24 * 3;                    // one 8-channel stream at 48 kHz
constexpr std::uint32_t kWarmUpRounds = RING_SLOT_COUNT + 100;  // every slot has held audio once

// Distinct for every stream and sequence number, never silence.
std::vector<std::uint8_t> Payload(std::uint32_t stream, std::uint16_t sequence) {
  std::vector<std::uint8_t> payload(kBlock);
  for (std::uint32_t i = 0; i < kBlock; ++i) payload[i] = static_cast<std::uint8_t>(sequence + 7 * i + 1);
  payload[0] = static_cast<std::uint8_t>(sequence >> 8);
  payload[1] = static_cast<std::uint8_t>(sequence);
  payload[2] = static_cast<std::uint8_t>(0x80 | stream);
  return payload;
}

bool IsSilence(const std::uint8_t* block) {
  for (std::uint32_t i = 0; i < kBlock; ++i) {
    if (block[i] != 0) return false;
  }
  return true;
}

// Streams 0..n-1, 8 channels each, sending rounds of packets in stream order,
// with a consumer that reads the ring after every frame as the audio thread
// does: it decodes up to the published position, and jumps to it without
// decoding when it is more than RX_RESYNC_SLOTS ahead or behind.
class SequenceJumpTest : public ::testing::Test {
 protected:
  // Streams 0..announced-1 are in the table from the start; Announce enters the others.
  void Start(std::uint32_t streams, std::uint32_t announced = MAX_RX_STREAMS) {
    streams_ = streams;
    h_.Configure(MakeConfig(48000, 8 * streams, 16, 96));
    ASSERT_TRUE(h_.Open());
    for (std::uint32_t k = 0; k < streams && k < announced; ++k) h_.AddRxStream(k, 8, 24);
    sequence_.assign(streams, 0);
    placed_.assign(streams, {});
    for (std::uint32_t k = 0; k < streams; ++k) sequence_[k] = static_cast<std::uint16_t>(1000 * k + 65000);
  }

  // One packet of stream k whose sequence number moves on by `step`.
  void Send(std::uint32_t k, std::uint16_t step) {
    sequence_[k] = static_cast<std::uint16_t>(sequence_[k] + step);
    const std::uint64_t before = Position(k);
    const kplat::model::MemoryTraffic traffic = kplat::model::ThreadMemoryTraffic();
    h_.Receive(RtpFrame(RxGroup(k), sequence_[k], Payload(k, sequence_[k])));
    const std::uint64_t zeroed = kplat::model::ThreadMemoryTraffic().zeroed - traffic.zeroed;
    lastZeroed_ = zeroed;
    // The model counts the driver's clearing only with its bookkeeping on.
    if (KPLAT_CHECKS) {
      ASSERT_LE(zeroed, std::uint64_t{RX_RESYNC_SLOTS} * h_.Binding()->RxRing.SlotSize)
          << "stream " << k << " sequence " << sequence_[k];
    }
    if (Position(k) != before) placed_[k][Position(k)] = sequence_[k];
    Read();
  }

  // Rounds in which stream k moves on by step(round, k); 0 keeps it quiet.
  void Rounds(std::uint32_t count, const std::function<std::uint16_t(std::uint32_t, std::uint32_t)>& step) {
    for (std::uint32_t r = 0; r < count; ++r) {
      for (std::uint32_t k = 0; k < streams_; ++k) {
        const std::uint16_t s = step(r, k);
        if (s != 0) Send(k, s);
        if (HasFatalFailure()) return;
      }
    }
  }

  void Read() {
    const std::uint64_t produced = h_.RxHeader()->ProducedPosition;
    if (produced < consumer_ || produced - consumer_ > RX_RESYNC_SLOTS) {
      if (produced < consumer_) ++backwardResyncs_;
      consumer_ = produced;
      return;
    }
    for (; consumer_ < produced; ++consumer_) {
      const bool again = consumer_ < read_.size() && read_[consumer_];
      if (consumer_ >= read_.size()) read_.resize(consumer_ + 1);
      read_[consumer_] = true;
      for (std::uint32_t k = 0; k < streams_; ++k) {
        const std::uint8_t* block = h_.RxSlot(consumer_) + k * kBlock;
        if (IsSilence(block)) continue;
        if (again) ++audioBlocksReadTwice_;
        const auto placed = placed_[k].find(consumer_);
        ASSERT_TRUE(placed != placed_[k].end() &&
                    Payload(k, placed->second) == std::vector<std::uint8_t>(block, block + kBlock))
            << "position " << consumer_ << ", stream " << k << " holds the audio of sequence "
            << (block[0] << 8 | block[1]) << ", not of this position";
        ++audioBlocksRead_;
      }
    }
  }

  void TearDown() override { EXPECT_EQ(audioBlocksReadTwice_, 0u) << "the consumer decoded positions again"; }

  std::uint64_t Position(std::uint32_t k) { return h_.Binding()->RxStreams[k].Position; }
  std::uint64_t Opened() { return h_.Binding()->RxOpenedPosition; }

  DataPathHarness h_;
  std::uint32_t streams_ = 0;
  std::vector<std::uint16_t> sequence_;
  std::vector<std::map<std::uint64_t, std::uint16_t>> placed_;  // per stream: position -> sequence
  std::uint64_t consumer_ = 0;
  std::uint64_t lastZeroed_ = 0;
  std::uint64_t audioBlocksRead_ = 0;
  std::uint32_t backwardResyncs_ = 0;
  std::vector<bool> read_;  // positions the consumer has decoded
  std::uint64_t audioBlocksReadTwice_ = 0;
};

const auto kRunning = [](std::uint32_t, std::uint32_t) -> std::uint16_t { return 1; };

TEST_F(SequenceJumpTest, OneStreamJumps) {
  struct Case {
    std::uint16_t jump;
    std::uint64_t advance;       // positions the stream moves on with the jump
    std::uint64_t slotsCleared;  // besides its own, which its payload fills
  };
  // Up to RX_RESYNC_SLOTS new positions the stream keeps its place in time;
  // a larger gap below 3000 (RFC 3550 A.1 MAX_DROPOUT) is placed next to the
  // most advanced position at once. A jump of 3000 or more is dropped; the
  // packet after it confirms it as a restart of the sender and is placed
  // there, as a first packet is.
  const Case cases[] = {{2, 2, 1},    {50, 50, 49}, {51, 1, 0},   {500, 1, 0},
                        {2999, 1, 0}, {3000, 0, 0}, {32767, 0, 0}};
  Start(1);
  Rounds(kWarmUpRounds, kRunning);
  for (const Case& c : cases) {
    const std::uint64_t before = Position(0);
    Send(0, c.jump);
    EXPECT_EQ(Position(0), before + c.advance) << c.jump;
    if (KPLAT_CHECKS) {
      EXPECT_EQ(lastZeroed_, c.slotsCleared * h_.Binding()->RxRing.SlotSize) << c.jump;
    }
    Send(0, 1);
    EXPECT_EQ(Position(0), before + c.advance + 1) << c.jump;
    EXPECT_EQ(h_.Binding()->RxStreams[0].LastSequence, sequence_[0]) << c.jump;
    Rounds(100, kRunning);
    ASSERT_FALSE(HasFatalFailure()) << c.jump;
  }
  EXPECT_GT(audioBlocksRead_, kWarmUpRounds);
}

TEST_F(SequenceJumpTest, OneOfEightStreamsJumpsWhileTheOthersRunOn) {
  Start(8);
  Rounds(kWarmUpRounds, kRunning);
  for (const std::uint32_t jumper : {0u, 3u, 7u}) {
    for (const std::uint16_t jump : {2, 50, 51, 500, 2999, 3000, 32767}) {
      Rounds(1, [&](std::uint32_t, std::uint32_t k) -> std::uint16_t { return k == jumper ? jump : 1; });
      Rounds(60, kRunning);
      ASSERT_FALSE(HasFatalFailure()) << "stream " << jumper << " jumping by " << jump;
    }
  }
  EXPECT_GT(audioBlocksRead_, 8 * kWarmUpRounds);
}

TEST_F(SequenceJumpTest, StreamThatJumpsPastTheWindowAndGoesQuietWhileTheOthersCatchUp) {
  Start(8);
  Rounds(kWarmUpRounds, kRunning);
  // Stream 0 runs ahead by 49 positions a round until the others lag more
  // than the publish window, and the published position follows it alone.
  Rounds(25, [](std::uint32_t, std::uint32_t k) -> std::uint16_t { return k == 0 ? 50 : 1; });
  ASSERT_GT(Position(0) - Position(7), RX_PUBLISH_WINDOW);
  EXPECT_EQ(h_.RxHeader()->ProducedPosition, Position(0));
  // It goes quiet; the others come back within the window. The published
  // position holds instead of falling back: audio older than what the
  // consumer already had would reach it out of order.
  const std::uint64_t ahead = Position(0);
  Rounds(1400, [](std::uint32_t, std::uint32_t k) -> std::uint16_t { return k == 0 ? 0 : 1; });
  EXPECT_EQ(backwardResyncs_, 0u) << "the published position fell back";
  EXPECT_GT(Position(7), ahead) << "the others caught up and passed";
}

TEST_F(SequenceJumpTest, StreamQuietForMoreThanARingCycleRestartsNextToTheOthers) {
  Start(2);
  Rounds(kWarmUpRounds, kRunning);
  Rounds(RING_SLOT_COUNT + 10,
         [](std::uint32_t, std::uint32_t k) -> std::uint16_t { return k == 1 ? 0 : 1; });
  // Its next position's slot now belongs to a position one ring cycle later.
  Send(1, 1);
  EXPECT_EQ(Position(1), Opened());
  EXPECT_EQ(Position(1), Position(0) + 1);
  Rounds(1100, kRunning);
}

// A second sender that starts while the first runs, both losing 1 % and
// reordering 2 % of their packets (a fixed seed): the consumer never reads a
// position twice nor a block of another time.
class LateStreamTest : public SequenceJumpTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(LateStreamTest, SecondStreamStartsAmongDropsAndReorders) {
  const std::uint32_t late = GetParam();
  Start(2, 1);
  std::uint32_t seed = 7;
  const auto chance = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed % 100;
  };
  bool held[2] = {false, false};  // a packet waits to go after its successor
  for (std::uint32_t r = 0; r < late + 1500; ++r) {
    if (r == late) h_.AddRxStream(1, 8, 24);
    for (std::uint32_t k = 0; k < (r < late ? 1u : 2u); ++k) {
      if (held[k]) {
        held[k] = false;
        Send(k, 2);
        Send(k, static_cast<std::uint16_t>(-1));
        sequence_[k] = static_cast<std::uint16_t>(sequence_[k] + 1);
      } else if (chance() < 1) {
        sequence_[k] = static_cast<std::uint16_t>(sequence_[k] + 1);
      } else if (chance() < 2) {
        held[k] = true;
      } else {
        Send(k, 1);
      }
      ASSERT_FALSE(HasFatalFailure()) << "round " << r << ", stream " << k;
    }
  }
  EXPECT_GT(audioBlocksRead_, 1500u);
}

// Positions that restart while the ring keeps its header (an open that finds
// a ring still installed) publish from the start again: the consumer sees the
// fall as the restart it is.
TEST_F(SequenceJumpTest, PositionsRestartedUnderAnOldHeaderArePublishedAfresh) {
  Start(2);
  Rounds(300, kRunning);
  ASSERT_GT(h_.RxHeader()->ProducedPosition, 290u);
  for (RxStreamSlot& stream : h_.Binding()->RxStreams) stream.Position = 0;
  h_.Binding()->RxOpenedPosition = 0;
  read_.clear();  // the consumer starts over with the ring
  Rounds(3, kRunning);
  EXPECT_EQ(Position(0), 3u);
  EXPECT_EQ(h_.RxHeader()->ProducedPosition, Position(0));
  EXPECT_EQ(backwardResyncs_, 1u);
}

INSTANTIATE_TEST_SUITE_P(StartRounds, LateStreamTest, ::testing::Values(5u, 30u, 600u, 970u, 2000u));

}  // namespace
}  // namespace wendrix::test
