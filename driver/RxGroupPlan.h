#pragma once
// Which announced streams the binding accepts: only its receive groups
// (McastBase + 20 + k, k below the output stream count) at the configured rate
// and the driver's packet time, never one of its own output groups.

#include <cstdint>

#include "SdpParse.h"
#include "WendrixConstants.h"

namespace wendrix {

struct RxGroupPlan {
  std::uint32_t SampleRate;             // PacketConfig::SampleRate of the binding
  std::uint32_t SamplesPerPacket;       // driver-wide: what one ring slot holds of a stream
  std::uint32_t MulticastBase;          // host order
  std::int32_t TxStreamCount;           // defined output streams, driver-wide
  const std::uint32_t* TxDestinations;  // every output slot's destination, defined or not
  std::uint32_t TxDestinationCount;
};

// Whether `group` is McastBase + 20 + k for some 0 <= k < TxStreamCount.
bool IsReceiveGroup(const RxGroupPlan& plan, std::uint32_t group);

// The receive-stream slot that an announcement fills, or -1 when it is refused.
std::int32_t RxSlotForAnnouncement(const RxGroupPlan& plan, const SdpFields& fields);

}  // namespace wendrix
