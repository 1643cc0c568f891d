#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "TxSchedule.h"
#include "WendrixConstants.h"

namespace wendrix {
namespace {

// One step from each state; B = target, R = reserve, B + R = 8 unless stated.
TEST(PlanTxStep, BacklogTable) {
  struct Case {
    const char* what;
    std::uint64_t produced;
    std::uint64_t consumer;
    std::uint32_t target;
    std::uint32_t reserve;
    bool reachedBefore;
    std::uint64_t first;
    std::uint32_t send;
    bool skipped;
    bool reached;
  };
  const Case cases[] = {
      {"underrun: nothing waits", 100, 100, 4, 4, true, 100, 0, false, false},
      {"consumer ahead of a restarted ring", 3, 100, 4, 4, true, 100, 0, false, false},
      {"holding: B + R - 1 wait", 107, 100, 4, 4, false, 100, 0, false, false},
      {"holding: nothing waits", 100, 100, 4, 4, false, 100, 0, false, false},
      {"B + R wait: the reserve is reached", 108, 100, 4, 4, false, 100, 1, false, true},
      {"sending: one waits", 101, 100, 4, 4, true, 100, 1, false, true},
      {"B + R + 1 wait: one slot", 109, 100, 4, 4, true, 100, 1, false, true},
      {"B + R + 2 wait: two slots", 110, 100, 4, 4, true, 100, 2, false, true},
      {"B + R + 1 wait while holding: the oldest dropped, one slot", 109, 100, 4, 4, false, 101, 1, true,
       true},
      {"B + R + 2 wait while holding: two dropped, one slot", 110, 100, 4, 4, false, 102, 1, true, true},
      {"B + R + 20 wait while holding: down to B + R", 128, 100, 4, 4, false, 120, 1, true, true},
      {"B + R + 20 wait: two slots, no skip", 128, 100, 4, 4, true, 100, 2, false, true},
      {"B + R + 21 wait: skip to produced - (B + R), one slot", 129, 100, 4, 4, true, 121, 1, true, true},
      {"skip while holding", 129, 100, 4, 4, false, 121, 1, true, true},
      {"far behind after a stall", 100000, 7, 6, 6, false, 99988, 1, true, true},
      {"reserve above the target (buffer 128 at 24)", 110, 100, 5, 6, false, 100, 0, false, false},
      {"reserve above the target reached", 111, 100, 5, 6, false, 100, 1, false, true},
      {"reserve above the target reached with a buffer more", 116, 100, 5, 6, false, 105, 1, true, true},
      {"target 0 means the default 4", 108, 100, 0, 4, false, 100, 1, false, true},
      {"reserve 0 means the target", 107, 100, 4, 0, false, 100, 0, false, false},
      {"target 0 skip uses 4 + 4", 129, 100, 0, 0, true, 121, 1, true, true},
      {"B + R + 20 does not wrap in 32 bits", 1ull << 30, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, false, 0, 0, false,
       false},
      {"target 1, two waiting", 2, 0, 1, 1, false, 0, 1, false, true},
      {"target 1, four waiting", 4, 0, 1, 1, true, 0, 2, false, true},
  };
  for (const Case& c : cases) {
    const TxStepPlan plan = PlanTxStep(c.produced, c.consumer, c.target, c.reserve, c.reachedBefore);
    EXPECT_EQ(plan.FirstPosition, c.first) << c.what;
    EXPECT_EQ(plan.SlotsToSend, c.send) << c.what;
    EXPECT_EQ(plan.SkippedAhead, c.skipped) << c.what;
    EXPECT_EQ(plan.ReserveReached, c.reached) << c.what;
  }
}

struct LatencyRange {
  std::uint64_t lowest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t highest = 0;
};

// The clock against an audio thread that packs the output of every whole buffer
// the input completes, in whole packet times. The receive ring shows a packet
// to the audio thread once the next one has landed, and the clock runs for that
// one first: packet k is packed after the clock's step for packet k + 1. Slot p
// carries the audio of input packet p. Every packet time on the wire without a
// send delays the output for good and every dropped slot brings it one earlier,
// so each sent slot tells the output's latency: its packet time on the wire
// less p.
LatencyRange OutputLatency(std::uint32_t bufferSize, std::uint32_t samplesPerPacket) {
  const std::uint32_t target = bufferSize / samplesPerPacket;
  const std::uint32_t reserve = TxReserveSlots(bufferSize, samplesPerPacket);
  std::uint64_t produced = 0, consumer = 0, wire = 0, input = 0, output = 0;
  bool reached = false;
  LatencyRange range;
  for (int packet = 0; packet < 400; ++packet) {
    const TxStepPlan plan = PlanTxStep(produced, consumer, target, reserve, reached);
    reached = plan.ReserveReached;
    if (plan.SlotsToSend == 0) ++wire;
    for (std::uint64_t p = plan.FirstPosition; p < plan.FirstPosition + plan.SlotsToSend; ++p, ++wire) {
      range.lowest = std::min(range.lowest, wire - p);
      range.highest = std::max(range.highest, wire - p);
    }
    consumer = plan.FirstPosition + plan.SlotsToSend;
    if (packet == 0) continue;
    input += samplesPerPacket;
    output += input / bufferSize * bufferSize;
    input %= bufferSize;
    produced += output / samplesPerPacket;
    output %= samplesPerPacket;
  }
  return range;
}

// The output's latency in packet times is B + R and the packet the receive ring
// holds back, from the first slot sent on; one more when part of a packet waits
// for the next buffer as the reserve is reached. A buffer that is not a whole
// number of packets adds no further buffer.
TEST(PlanTxStep, OutputLatencyIsTheBufferAndTheReserve) {
  struct Case {
    std::uint32_t bufferSize;
    std::uint32_t samplesPerPacket;
    std::uint64_t latency;
  };
  const Case cases[] = {
      {96, 24, 9},    {128, 24, 12}, {144, 24, 13}, {200, 24, 18}, {256, 24, 23}, {488, 24, 42},
      {1024, 24, 87}, {64, 48, 4},   {96, 48, 5},   {200, 48, 11}, {256, 48, 12}, {1016, 48, 45},
  };
  for (const Case& c : cases) {
    const LatencyRange range = OutputLatency(c.bufferSize, c.samplesPerPacket);
    EXPECT_EQ(range.lowest, c.latency) << c.bufferSize << " at " << c.samplesPerPacket;
    EXPECT_EQ(range.highest, c.latency) << c.bufferSize << " at " << c.samplesPerPacket;
  }
  for (const std::uint32_t samplesPerPacket : {SAMPLES_PER_PACKET_48K, SAMPLES_PER_PACKET_96K}) {
    for (std::uint32_t bufferSize = 48; bufferSize <= 1024; ++bufferSize) {
      const std::uint64_t held = bufferSize / samplesPerPacket + TxReserveSlots(bufferSize, samplesPerPacket);
      const LatencyRange range = OutputLatency(bufferSize, samplesPerPacket);
      EXPECT_GE(range.lowest, held + 1) << bufferSize << " at " << samplesPerPacket;
      EXPECT_LE(range.highest, held + 2) << bufferSize << " at " << samplesPerPacket;
    }
  }
}

}  // namespace
}  // namespace wendrix
