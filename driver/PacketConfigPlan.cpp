/*
 * Computes every value a packet configuration will put in force, without touching a binding or
 * global state. PlanPacketConfig first refuses counts beyond the limits, then derives packet size,
 * transmit backlog and reserve, addresses and the multicast list, in that order, because the
 * backlog depends on the packet size. The two ring helpers do their size arithmetic in 64 bits, so
 * that an oversized ring is detected rather than wrapped.
 */
#include "PacketConfigPlan.h"

namespace wendrix {
namespace {

// 01-00-5E-7F-FF-FF: the SAP group 239.255.255.255.
constexpr std::uint32_t kSapGroup = 0xEFFFFFFF;

std::uint32_t HostOrder(std::uint32_t networkOrder) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&networkOrder);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Any other rate keeps the size in force, which may still be 0; callers must check before dividing
// by it.
std::uint32_t SamplesPerPacketForRate(std::uint32_t sampleRate, std::uint32_t current) {
  if (sampleRate == 48000) return SAMPLES_PER_PACKET_48K;
  if (sampleRate == 96000) return SAMPLES_PER_PACKET_96K;
  return current;
}

}  // namespace

std::uint64_t RingSlotSizeOf(std::int64_t channels, std::uint32_t samplesPerPacket) {
  if (channels <= 0) return 0;
  return static_cast<std::uint64_t>(channels) * samplesPerPacket * BYTES_PER_SAMPLE;
}

bool RingSizeFits(std::uint64_t slotSize, std::uint32_t extra) {
  return slotSize * RING_SLOT_COUNT + RING_HEADER_SIZE + extra <= 0xFFFFFFFFull;
}

bool PlanPacketConfig(const PacketConfig& config, std::uint32_t samplesPerPacket, std::uint32_t backlogTarget,
                      PacketConfigPlan* plan) {
  // Both refusals come before the first write to *plan, so a false return leaves it untouched.
  if (config.InputChannels > MAX_INPUT_CHANNELS) return false;
  // Output channels are signed: a negative count defines no stream.
  const std::int32_t streams =
      static_cast<std::int32_t>(config.OutputChannels) / static_cast<std::int32_t>(CHANNELS_PER_STREAM);
  if (streams > static_cast<std::int32_t>(MAX_TX_STREAMS)) return false;

  *plan = PacketConfigPlan{};
  // The division truncates, so channels short of a full stream add none; a negative result becomes
  // 0.
  plan->TxStreamCount = streams > 0 ? streams : 0;
  // The rate decides the packet size even without output streams: the receive ring's
  // slots are sized from it, so an input-only configuration must set it too.
  plan->SamplesPerPacket = SamplesPerPacketForRate(config.SampleRate, samplesPerPacket);
  plan->TxBacklogTarget = backlogTarget;
  // The configuration's own SamplesPerPacket only switches this on; the divisor is the size
  // derived from the rate. A BufferSize of 480 at 48 samples gives 10 packets, and one below 48
  // gives 0, which the default replaces.
  if (config.SamplesPerPacket != 0 && plan->SamplesPerPacket != 0) {
    plan->TxBacklogTarget = config.BufferSize / plan->SamplesPerPacket;
  }
  if (plan->TxBacklogTarget == 0) plan->TxBacklogTarget = DEFAULT_TX_BACKLOG;
  std::uint32_t reserve = plan->TxBacklogTarget;
  if (config.SamplesPerPacket != 0 && plan->SamplesPerPacket != 0 && config.BufferSize != 0) {
    reserve = TxReserveSlots(config.BufferSize, plan->SamplesPerPacket);
  }
  // FitTxHold has the last word on both numbers, so the target is stored again from its result.
  const TxHold hold = FitTxHold(plan->TxBacklogTarget, reserve);
  plan->TxBacklogTarget = hold.Target;
  plan->TxReserve = hold.Reserve;
  plan->MulticastBase = HostOrder(config.MulticastBase);
  plan->SourceAddress = HostOrder(config.InterfaceAddress);

  MulticastMac(kSapGroup, plan->MulticastList);
  for (std::int32_t j = 0; j < plan->TxStreamCount; ++j) {
    const std::uint32_t group = plan->MulticastBase + RX_GROUP_OFFSET + static_cast<std::uint32_t>(j);
    // Entry 0 is the SAP group, so stream j starts at byte 6 x (1 + j). The stream limit checked
    // above keeps the last entry inside the array; two streams fill 18 bytes.
    MulticastMac(group, plan->MulticastList + MAC_ADDRESS_SIZE * (1 + j));
  }
  plan->MulticastListLength = MAC_ADDRESS_SIZE * (static_cast<std::uint32_t>(plan->TxStreamCount) + 1);
  return true;
}

}  // namespace wendrix
