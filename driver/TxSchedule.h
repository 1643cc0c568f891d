#pragma once
// The transmit clock's decision for one receive packet: how many send-ring
// slots wait, whether the clock still holds back to build its reserve, whether
// the oldest are dropped to bring the backlog back to its target, and how many
// slots this step may send.
//
// The audio thread packs a whole ASIO buffer of B slots at a time, so the clock
// keeps B + R slots in hand: the buffer being sent and a reserve R of one more
// buffer. After the start and after every underrun it sends nothing until
// B + R wait; from then on an audio thread late by up to R packet times still
// finds slots waiting, and a listener hears one short gap after a real stall
// instead of one per late wake-up. A buffer that is not a whole number of
// packets often fills the reserve only with the buffer after; the step that
// reaches it then drops the oldest slots beyond B + R, as skip-ahead does:
// sending them would keep that extra buffer in the output's latency for good.

#include <cstdint>

#include "WendrixConstants.h"

namespace wendrix {

constexpr std::uint32_t DEFAULT_TX_BACKLOG = 4;
constexpr std::uint32_t TX_MAX_SLOTS_PER_STEP = 2;

struct TxStepPlan {
  std::uint64_t FirstPosition;  // consumer position the step starts from
  std::uint64_t Waiting;        // slots waiting after a skip-ahead
  std::uint32_t SlotsToSend;    // 0 on an underrun or while holding back, else 1 or 2
  bool SkippedAhead;            // the consumer position jumped to produced - (target + reserve)
  bool ReserveReached;          // the clock sends; false: it holds back until the reserve waits
};

// `produced` is the send ring's published position, `consumer` the driver's
// next position to send, `backlogTarget` the slots of one buffer (0 means not
// configured: DEFAULT_TX_BACKLOG), `reserve` the slots held beyond it (0: as
// many as the target), `reserveReached` the previous step's ReserveReached.
TxStepPlan PlanTxStep(std::uint64_t produced, std::uint64_t consumer, std::uint32_t backlogTarget,
                      std::uint32_t reserve, bool reserveReached);

}  // namespace wendrix
