#include "ReceivePath.h"

#include "ByteOrder.h"
#include "DriverGlobals.h"
#include "KernelMemory.h"
#include "RxPacketStep.h"
#include "RxStreamRules.h"
#include "SapHandOff.h"
#include "TransmitPath.h"

namespace wendrix {

using namespace kplat;

namespace {

bool IsPaused(const BindingContext* binding) {
  return binding->RunState == RUN_STATE_PAUSING || binding->RunState == RUN_STATE_PAUSED;
}

RingHeader* HeaderOf(const RingState& ring) { return reinterpret_cast<RingHeader*>(ring.Memory); }

// Steps of an RTP packet of stream `index`, with the data-path and stream
// table locks held. True when the packet was accepted for the lowest active
// stream, whose packets run the transmit clock.
bool ReceiveRtpPacket(BindingContext* binding, ULONG index, const UCHAR* frame, ULONG length) {
  if (LoadBe16(frame + FRAME_UDP_DESTINATION_PORT) != RTP_PORT) return false;
  const USHORT sequence = LoadBe16(frame + FRAME_RTP_SEQUENCE);
  const RingState& ring = binding->RxRing;
  if (ring.Memory == nullptr) return false;
  const ULONG samplesPerPacket = ReadSamplesPerPacket();
  RxBlock block{};
  if (!LocateRxBlock(binding->RxStreams, index, samplesPerPacket, ring.SlotSize, &block)) return false;
  if (ULONG64{length} < block.Length + RTP_FRAME_HEADER_SIZE) return false;
  const RingView view = ViewOf(ring);
  const ULONG64 previousMost = MostAdvancedPosition(binding->RxStreams);
  if (!AdvanceRxStream(binding->RxStreams, index, sequence, view, block)) return false;
  SilenceOtherStreamsAhead(binding->RxStreams, index, previousMost, MostAdvancedPosition(binding->RxStreams),
                           samplesPerPacket, view);

  KeMemoryBarrier();
  WriteNoFence64(reinterpret_cast<volatile LONG64*>(&HeaderOf(ring)->ProducedPosition),
                 static_cast<LONG64>(PublishedPosition(binding->RxStreams)));
  CopyRxPayload(binding->RxStreams[index], view, block, frame + RTP_FRAME_HEADER_SIZE);

  if (binding->UserEvent != nullptr && ShouldSignalUser(binding, true))
    KeSetEvent(binding->UserEvent, 1, false);
  return index == FirstActiveRxStream(binding->RxStreams);
}

void ProcessList(BindingContext* binding, NET_BUFFER_LIST* list, bool atDispatch) {
  NET_BUFFER* buffer = NET_BUFFER_LIST_FIRST_NB(list);
  if (buffer == nullptr) return;
  MDL* mdl = NET_BUFFER_CURRENT_MDL(buffer);
  if (mdl == nullptr) return;
  auto* data =
      static_cast<const UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, HighPagePriority | MdlMappingNoExecute));
  if (data == nullptr) return;
  const ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(buffer);
  const ULONG byteCount = MmGetMdlByteCount(mdl);
  if (ULONG64{byteCount} <= ULONG64{offset} + RTP_FRAME_HEADER_SIZE) return;
  // The MDL may hold more than the frame: the net buffer's data length bounds it.
  ULONG length = byteCount - offset;
  if (NET_BUFFER_DATA_LENGTH(buffer) < length) length = NET_BUFFER_DATA_LENGTH(buffer);
  if (length <= RTP_FRAME_HEADER_SIZE) return;
  ProcessFrame(binding, data + offset, length, atDispatch);
}

}  // namespace

void OnReceiveNetBufferLists(NDIS_HANDLE protocolBindingContext, NET_BUFFER_LIST* netBufferLists,
                             NDIS_PORT_NUMBER, ULONG, ULONG receiveFlags) {
  auto* binding = static_cast<BindingContext*>(protocolBindingContext);
  const bool atDispatch = (receiveFlags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) != 0;
  for (NET_BUFFER_LIST* list = netBufferLists; list != nullptr; list = NET_BUFFER_LIST_NEXT_NBL(list)) {
    ProcessList(binding, list, atDispatch);
  }
  if ((receiveFlags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0) {
    NdisReturnNetBufferLists(binding->BindingHandle, netBufferLists,
                             atDispatch ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0);
  }
}

void ProcessFrame(BindingContext* binding, const UCHAR* frame, ULONG length, bool atDispatch) {
  const LockHold dataPath = AcquireLock(&binding->DataPathLock, atDispatch);
  if (IsPaused(binding)) {
    ReleaseLock(dataPath);
    return;
  }
  KeAcquireSpinLockAtDpcLevel(&binding->StreamTableLock);
  ULONG address = 0;  // network order, as on the wire
  CopyBytes(&address, frame + FRAME_IPV4_DESTINATION, sizeof(address));
  ULONG index = NO_RX_STREAM;
  const bool isStream = FindRxStream(binding, address, &index);
  const bool runClock = isStream && ReceiveRtpPacket(binding, index, frame, length);
  KeReleaseSpinLockFromDpcLevel(&binding->StreamTableLock);
  if (runClock && binding->TxRing.Memory != nullptr) {
    KeAcquireSpinLockAtDpcLevel(&binding->TxEnableLock);
    const bool enabled = binding->TxEnable != 0;
    KeReleaseSpinLockFromDpcLevel(&binding->TxEnableLock);
    if (enabled) RunTransmitClock(binding);
  }
  ReleaseLock(dataPath);
  if (!isStream) HandOffSapFrame(binding, frame, length);
}

bool FindRxStream(BindingContext* binding, ULONG address, ULONG* index) {
  *index = FindRxStreamIndex(binding->RxStreams, ByteSwap32(address));
  return *index != NO_RX_STREAM;
}

bool ShouldSignalUser(BindingContext* binding, bool) {
  if (binding == nullptr || binding->RxRing.Memory == nullptr) return false;
  const ULONG64 consumed = static_cast<ULONG64>(
      ReadNoFence64(reinterpret_cast<volatile LONG64*>(&HeaderOf(binding->RxRing)->ConsumedPosition)));
  KeMemoryBarrier();
  return DecideSignal(binding->RxStreams, consumed);
}

}  // namespace wendrix
