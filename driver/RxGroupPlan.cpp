#include "RxGroupPlan.h"

namespace wendrix {
bool IsReceiveGroup(const RxGroupPlan& plan, std::uint32_t group) {
  if (plan.TxStreamCount <= 0) return false;
  // Unsigned wrap keeps the test exact at both ends of the address space.
  const std::uint32_t k = group - plan.MulticastBase - RX_GROUP_OFFSET;
  return k < static_cast<std::uint32_t>(plan.TxStreamCount);
}

std::int32_t RxSlotForAnnouncement(const RxGroupPlan& plan, const SdpFields& fields) {
  const std::uint32_t group = fields.ConnectionAddress;
  if (group == 0) return -1;
  if (fields.SampleRate < 0 || static_cast<std::uint32_t>(fields.SampleRate) != plan.SampleRate) return -1;
  // Another packet time would never be placed, yet would hold a slot and, as
  // the first stream, the transmit clock.
  if (SamplesPerPacketOf(fields.SampleRate, fields.PacketTimeUs) !=
      static_cast<std::int64_t>(plan.SamplesPerPacket)) {
    return -1;
  }
  if (!IsReceiveGroup(plan, group)) return -1;
  for (std::uint32_t i = 0; i < plan.TxDestinationCount; ++i) {
    if (plan.TxDestinations[i] == group) return -1;
  }
  const std::uint32_t slot = group - plan.MulticastBase - RX_GROUP_OFFSET;
  if (slot >= MAX_RX_STREAMS) return -1;
  return static_cast<std::int32_t>(slot);
}

}  // namespace wendrix
