#pragma once
// The transmit clock's decision for one receive packet: how many send-ring
// slots wait, whether the oldest are dropped to bring the backlog back to its
// target, and how many slots this step may send.

#include <cstdint>

namespace wendrix {

constexpr std::uint32_t DEFAULT_TX_BACKLOG = 4;
constexpr std::uint64_t TX_BACKLOG_SLACK = 20;
constexpr std::uint32_t TX_MAX_SLOTS_PER_STEP = 2;

struct TxStepPlan {
  std::uint64_t FirstPosition;  // consumer position the step starts from
  std::uint64_t Waiting;        // slots waiting after a skip-ahead; 0 = underrun
  std::uint32_t SlotsToSend;    // 0 on an underrun, else 1 or 2
  bool SkippedAhead;            // the consumer position jumped to produced - target
};

// `produced` is the send ring's published position, `consumer` the driver's
// next position to send, `backlogTarget` the wanted number of waiting slots
// (0 means not configured: DEFAULT_TX_BACKLOG).
TxStepPlan PlanTxStep(std::uint64_t produced, std::uint64_t consumer, std::uint32_t backlogTarget);

}  // namespace wendrix
