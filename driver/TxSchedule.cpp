#include "TxSchedule.h"

namespace wendrix {

TxStepPlan PlanTxStep(std::uint64_t produced, std::uint64_t consumer, std::uint32_t backlogTarget) {
  const std::uint64_t target = backlogTarget != 0 ? backlogTarget : DEFAULT_TX_BACKLOG;
  TxStepPlan plan{consumer, consumer < produced ? produced - consumer : 0, 0, false};
  if (plan.Waiting > target + TX_BACKLOG_SLACK) {
    plan.FirstPosition = produced - target;
    plan.Waiting = target;
    plan.SkippedAhead = true;
  }
  if (plan.Waiting == 0) return plan;
  const std::uint64_t allowed = target + 1 < plan.Waiting ? TX_MAX_SLOTS_PER_STEP : 1;
  plan.SlotsToSend = static_cast<std::uint32_t>(allowed < plan.Waiting ? allowed : plan.Waiting);
  return plan;
}

}  // namespace wendrix
