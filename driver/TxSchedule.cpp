#include "TxSchedule.h"

namespace wendrix {

TxStepPlan PlanTxStep(std::uint64_t produced, std::uint64_t consumer, std::uint32_t backlogTarget,
                      std::uint32_t reserve, bool reserveReached) {
  const std::uint64_t target = backlogTarget != 0 ? backlogTarget : DEFAULT_TX_BACKLOG;
  const std::uint64_t held = target + (reserve != 0 ? reserve : target);
  TxStepPlan plan{consumer, consumer < produced ? produced - consumer : 0, 0, false, reserveReached};
  // An underrun spends the reserve: it is built again before the next send.
  if (plan.Waiting == 0) plan.ReserveReached = false;
  // The step that reaches the reserve starts from exactly B + R waiting: more
  // would stay in the output's latency for good.
  const bool reaching = !plan.ReserveReached && plan.Waiting > held;
  if (reaching || plan.Waiting > held + TX_BACKLOG_SLACK) {
    plan.FirstPosition = produced - held;
    plan.Waiting = held;
    plan.SkippedAhead = true;
  }
  if (plan.Waiting >= held) plan.ReserveReached = true;
  if (!plan.ReserveReached) return plan;
  const std::uint64_t allowed = held + 1 < plan.Waiting ? TX_MAX_SLOTS_PER_STEP : 1;
  plan.SlotsToSend = static_cast<std::uint32_t>(allowed < plan.Waiting ? allowed : plan.Waiting);
  return plan;
}

}  // namespace wendrix
