#include <gtest/gtest.h>

#include <cstdint>

#include "TxSchedule.h"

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
      {"B + R + 2 wait while holding: two slots", 110, 100, 4, 4, false, 100, 2, false, true},
      {"B + R + 20 wait: two slots, no skip", 128, 100, 4, 4, true, 100, 2, false, true},
      {"B + R + 21 wait: skip to produced - (B + R), one slot", 129, 100, 4, 4, true, 121, 1, true, true},
      {"skip while holding", 129, 100, 4, 4, false, 121, 1, true, true},
      {"far behind after a stall", 100000, 7, 6, 6, false, 99988, 1, true, true},
      {"reserve above the target (buffer 128 at 24)", 110, 100, 5, 6, false, 100, 0, false, false},
      {"reserve above the target reached", 111, 100, 5, 6, false, 100, 1, false, true},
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

}  // namespace
}  // namespace wendrix
