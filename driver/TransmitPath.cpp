/*
 * Sends the send ring's audio as RTP packets, one step for each call of RunTransmitClock. A step
 * reads the ring's published position, lets PlanTxStep choose how many slots go out, and builds a
 * packet for each active stream from a preallocated descriptor. OnSendComplete later returns that
 * descriptor and drops what BuildTxPacket took, so the two must stay in balance.
 * TxConsumerPosition, TxReserveReached and the streams' RTP clocks carry over from one step to the
 * next.
 */
#include "TransmitPath.h"

#include "DriverGlobals.h"
#include "PacketBuilders.h"
#include "RingView.h"
#include "TxPackets.h"
#include "TxSchedule.h"

namespace wendrix {

using namespace kplat;

namespace {

// The first factor is widened so that the product is formed in 64 bits; a 32-bit wrap could make
// an oversized block look small enough for its slot.
ULONG64 PayloadLength(const TxStreamSlot& stream, ULONG samplesPerPacket) {
  return ULONG64{stream.Channels} * samplesPerPacket * BYTES_PER_SAMPLE;
}

// Clamps the driver-wide count to 0..MAX_TX_STREAMS, because it bounds the loops that index
// TxStreams; -1 gives 0.
LONG ActiveStreamLimit(LONG count) {
  if (count < 0) return 0;
  return count > static_cast<LONG>(MAX_TX_STREAMS) ? static_cast<LONG>(MAX_TX_STREAMS) : count;
}

// Both counters wrap, as RTP expects: sequence 65535 is followed by 0. The timestamp moves by
// samples per channel, whatever the number of channels.
void AdvanceRtpClock(TxStreamSlot& stream, ULONG samplesPerPacket) {
  stream.RtpTimestamp += samplesPerPacket;
  stream.RtpSequence = static_cast<USHORT>(stream.RtpSequence + 1);
}

// One send-ring slot: one packet per active output stream, blocks in stream
// order. A block that does not lie inside the slot is not sent; the stream's
// RTP clock advances either way, so the receiver sees a gap.
void SendSlot(BindingContext* binding, const RingView& ring, ULONG64 position, LONG streams,
              ULONG samplesPerPacket) {
  // Positions keep counting up and are reduced only here: position 19 in a ring of 8 slots is slot
  // 3.
  const ULONG slotIndex = static_cast<ULONG>(position % ring.SlotCount);
  ULONG64 offset = 0;
  for (LONG k = 0; k < streams; ++k) {
    TxStreamSlot& stream = binding->TxStreams[k];
    if (stream.Active == 0) continue;
    const ULONG64 length = PayloadLength(stream, samplesPerPacket);
    // The first test keeps the unsigned subtraction from wrapping. With a slot of 1000 bytes and
    // offset 800, a block of 300 exceeds the 200 left and is not sent.
    if (offset <= ring.SlotSize && length <= ring.SlotSize - offset) {
      NET_BUFFER_LIST* list = BuildTxPacket(binding, true, k, RingSlotBytes(ring, slotIndex, offset), length);
      // A null list, for instance when every descriptor is in flight, loses this one packet; the
      // later streams are still sent.
      if (list != nullptr) {
        NdisSendNetBufferLists(binding->BindingHandle, list, NDIS_DEFAULT_PORT_NUMBER,
                               NDIS_SEND_FLAGS_DISPATCH_LEVEL);
      }
    }
    AdvanceRtpClock(stream, samplesPerPacket);
    // Even an unsent block takes its room, so the blocks after it are still found where they were
    // packed. Inactive streams take none.
    offset += length;
  }
}

}  // namespace

void RunTransmitClock(BindingContext* binding) {
  const RingState& ring = binding->TxRing;
  if (ring.Memory == nullptr) return;
  auto* header = reinterpret_cast<RingHeader*>(ring.Memory);
  const ULONG64 produced =
      static_cast<ULONG64>(ReadNoFence64(reinterpret_cast<volatile LONG64*>(&header->ProducedPosition)));
  // Keeps the slot reads from moving ahead of the read of the produced position, which is what
  // says the slots are filled.
  KeMemoryBarrier();
  // Read once, so that block lengths and RTP clocks agree throughout the step.
  const DriverStreamValues values = ReadStreamValues();
  const LONG streams = ActiveStreamLimit(values.TxStreamCount);
  const ULONG samplesPerPacket = values.SamplesPerPacket;
  // For example, with a target of 4, a reserve of 0 (taken as 4), produced 20 and consumer 12,
  // exactly 8 slots wait: one is sent and the consumer becomes 13.
  const TxStepPlan plan = PlanTxStep(produced, binding->TxConsumerPosition, binding->TxBacklogTarget,
                                     binding->TxReserve, binding->TxReserveReached != 0);
  if (plan.SkippedAhead) binding->TxConsumerPosition = plan.FirstPosition;
  binding->TxReserveReached = plan.ReserveReached ? 1 : 0;
  // An underrun or a step that holds back to build the reserve: the packet time
  // passes on the wire without a packet.
  if (plan.SlotsToSend == 0) {
    // The consumer position stays, so slots held back now go out in a later step, under later
    // timestamps.
    for (LONG k = 0; k < streams; ++k) {
      if (binding->TxStreams[k].Active != 0) AdvanceRtpClock(binding->TxStreams[k], samplesPerPacket);
    }
    return;
  }
  const RingView view = ViewOf(ring);
  ULONG64 position = plan.FirstPosition;
  for (ULONG sent = 0; sent < plan.SlotsToSend; ++sent, ++position) {
    SendSlot(binding, view, position, streams, samplesPerPacket);
  }
  binding->TxConsumerPosition = position;
  // Tells readers of the ring header how far the clock has come. It counts slots handed over or
  // skipped, not completed sends.
  InterlockedExchange64(reinterpret_cast<volatile LONG64*>(&header->ConsumedPosition),
                        static_cast<LONG64>(position));
}

// Each nullptr return leaves the counts untouched and no descriptor lost. A returned list must go
// to NDIS, since its completion is what gives everything back.
NET_BUFFER_LIST* BuildTxPacket(BindingContext* binding, bool atDispatch, LONG streamIndex, UCHAR* block,
                               ULONG64 length) {
  if (binding == nullptr || binding->NblPool == nullptr || block == nullptr ||
      binding->TxPackets == nullptr) {
    return nullptr;
  }
  TxPacketSet* set = binding->TxPackets;
  SLIST_ENTRY* entry = InterlockedPopEntrySList(&set->FreeDescriptors);
  if (entry == nullptr) return nullptr;
  auto* descriptor = reinterpret_cast<PacketDescriptor*>(entry);
  const TxStreamSlot& stream = binding->TxStreams[streamIndex];
  // Compared in 64 bits, before the length is narrowed to ULONG below.
  if (length + RTP_FRAME_HEADER_SIZE > MAX_FRAME_SIZE) {
    InterlockedPushEntrySList(&set->FreeDescriptors, entry);
    return nullptr;
  }
  const ULONG payload = static_cast<ULONG>(length);
  BuildTxPacketHeader(descriptor->Header, binding->TxTemplate, binding->SourceAddress, stream.Destination,
                      payload, stream.RtpSequence, stream.RtpTimestamp);
  // Points the preallocated MDL at this block without copying. The block must be nonpaged memory,
  // as nothing here locks its pages.
  MmInitializeMdl(descriptor->PayloadMdl, block, payload);
  MmBuildMdlForNonPagedPool(descriptor->PayloadMdl);
  // Cuts the first MDL to the header, so that the payload follows directly in the chain.
  descriptor->FrameMdl->ByteCount = RTP_FRAME_HEADER_SIZE;
  NDIS_MDL_LINKAGE(descriptor->FrameMdl) = descriptor->PayloadMdl;
  NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(descriptor->Nbl)) = payload + RTP_FRAME_HEADER_SIZE;

  // Taken before the caller sends, because the completion may run on another processor before the
  // send call returns.
  InterlockedIncrement(&set->RefCount);
  RefBinding(binding);
  CountPendingOpOn(binding, atDispatch);
  return descriptor->Nbl;
}

void OnSendComplete(NDIS_HANDLE protocolBindingContext, NET_BUFFER_LIST* netBufferLists,
                    ULONG sendCompleteFlags) {
  auto* binding = static_cast<BindingContext*>(protocolBindingContext);
  const bool atDispatch = (sendCompleteFlags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL) != 0;
  NET_BUFFER_LIST* list = netBufferLists;
  while (list != nullptr) {
    // Read before the descriptor is pushed: from then on another processor may take it and reuse
    // the list.
    NET_BUFFER_LIST* next = NET_BUFFER_LIST_NEXT_NBL(list);
    NET_BUFFER_LIST_NEXT_NBL(list) = nullptr;
    PacketDescriptor* descriptor = nullptr;
    if (NET_BUFFER_LIST_CONTEXT_DATA_SIZE(list) >= sizeof(descriptor)) {
      descriptor = *static_cast<PacketDescriptor**>(NET_BUFFER_LIST_CONTEXT_DATA_START(list));
    }
    if (descriptor != nullptr) {
      // Puts back the full-frame state the descriptor was created with, before anyone can pop it
      // again.
      NDIS_MDL_LINKAGE(descriptor->FrameMdl) = nullptr;
      descriptor->FrameMdl->ByteCount = MAX_FRAME_SIZE;
      NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(list)) = MAX_FRAME_SIZE;
      TxPacketSet* set = descriptor->Owner;
      InterlockedPushEntrySList(&set->FreeDescriptors, &descriptor->Link);
      // Must follow the push: the last release frees the descriptors it finds on the free list,
      // and this one has to be among them.
      ReleaseTxPacketSet(set);
    }
    // Done for a list without a descriptor too. Each list holds its own binding reference, so the
    // binding lasts through the chain.
    CountPendingOpOff(binding, atDispatch);
    DerefBinding(binding);
    list = next;
  }
}

}  // namespace wendrix
