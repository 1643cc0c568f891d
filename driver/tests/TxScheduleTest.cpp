#include <gtest/gtest.h>

#include <cstdint>

#include "TxSchedule.h"

namespace wendrix {
namespace {

TEST(PlanTxStep, BacklogTable) {
  struct Case {
    const char* what;
    std::uint64_t produced;
    std::uint64_t consumer;
    std::uint32_t target;
    std::uint64_t first;
    std::uint32_t send;
    bool skipped;
  };
  const Case cases[] = {
      {"underrun: nothing waits", 100, 100, 4, 100, 0, false},
      {"consumer ahead of a restarted ring", 3, 100, 4, 100, 0, false},
      {"one waits", 101, 100, 4, 100, 1, false},
      {"B + 1 wait: one slot", 105, 100, 4, 100, 1, false},
      {"B + 2 wait: two slots", 106, 100, 4, 100, 2, false},
      {"B + 20 wait: two slots, no skip", 124, 100, 4, 100, 2, false},
      {"B + 21 wait: skip to produced - B, one slot", 125, 100, 4, 121, 1, true},
      {"far behind after a stall", 100000, 7, 6, 99994, 1, true},
      {"target 0 means the default 4", 106, 100, 0, 100, 2, false},
      {"target 0 skip uses 4", 125, 100, 0, 121, 1, true},
      {"B + 20 does not wrap in 32 bits", 1ull << 30, 0, 0xFFFFFFFFu, 0, 1, false},
      {"target 1, two waiting", 2, 0, 1, 0, 1, false},
      {"target 1, three waiting", 3, 0, 1, 0, 2, false},
  };
  for (const Case& c : cases) {
    const TxStepPlan plan = PlanTxStep(c.produced, c.consumer, c.target);
    EXPECT_EQ(plan.FirstPosition, c.first) << c.what;
    EXPECT_EQ(plan.SlotsToSend, c.send) << c.what;
    EXPECT_EQ(plan.SkippedAhead, c.skipped) << c.what;
  }
}

}  // namespace
}  // namespace wendrix
