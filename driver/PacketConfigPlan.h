#pragma once
// What IOCTL_SET_PACKET_CONFIG applies, worked out and checked before anything
// of the binding changes: a refused configuration leaves the binding as it was.

#include <cstdint>

#include "PacketBuilders.h"
#include "TxSchedule.h"
#include "WendrixConstants.h"
#include "WendrixRecords.h"

namespace wendrix {

inline constexpr std::uint32_t MAX_INPUT_CHANNELS = 64;
// The SAP group's entry and one per receive group.
inline constexpr std::uint32_t MULTICAST_LIST_MAX_ENTRIES = 1 + MAX_TX_STREAMS;

struct PacketConfigPlan {
  std::int32_t TxStreamCount;      // 0 .. MAX_TX_STREAMS
  std::uint32_t SamplesPerPacket;  // the driver-wide value once the configuration is in force
  std::uint32_t TxBacklogTarget;
  std::uint32_t TxReserve;      // one buffer in whole slots, else the target; FitTxHold with it
  std::uint32_t MulticastBase;  // host order
  std::uint32_t SourceAddress;  // host order
  std::uint8_t MulticastList[MULTICAST_LIST_MAX_ENTRIES * MAC_ADDRESS_SIZE];
  std::uint32_t MulticastListLength;  // bytes: 6 x (streams + 1)
};

// False for a configuration that is refused: more than MAX_INPUT_CHANNELS input
// channels or more than MAX_TX_STREAMS output streams. `samplesPerPacket` and
// `backlogTarget` are the values in force before it.
bool PlanPacketConfig(const PacketConfig& config, std::uint32_t samplesPerPacket, std::uint32_t backlogTarget,
                      PacketConfigPlan* plan);

// Bytes per ring slot for `channels` (signed: a negative count has no slot) at
// `samplesPerPacket`, in 64 bits.
std::uint64_t RingSlotSizeOf(std::int64_t channels, std::uint32_t samplesPerPacket);

// Whether a ring of that slot size (with `extra` bytes beyond header and slots)
// fits the 32-bit sizes of the ring records.
bool RingSizeFits(std::uint64_t slotSize, std::uint32_t extra);

}  // namespace wendrix
