#include "ReceivePath.h"

#include "ByteOrder.h"
#include "DriverGlobals.h"
#include "RxStreamRules.h"
#include "SapHandOff.h"
#include "TransmitPath.h"

namespace wendrix {

using namespace kplat;

namespace {

constexpr UCHAR RTP_VERSION_EXTENSION_AND_CSRC_MASK = 0xDF;  // all but the padding bit
constexpr UCHAR RTP_VERSION_2_PLAIN = 0x80;                  // version 2, no extension, no CSRC
constexpr UCHAR RTP_PAYLOAD_TYPE_MASK = 0x7F;

bool IsPaused(const BindingContext* binding) {
  return binding->RunState == RUN_STATE_PAUSING || binding->RunState == RUN_STATE_PAUSED;
}

volatile LONG64* PositionField(UCHAR* ring, ULONG64 RingHeader::*field) {
  return reinterpret_cast<volatile LONG64*>(&(reinterpret_cast<RingHeader*>(ring)->*field));
}

// The receive step of an RTP packet of stream `index`, with the data-path lock
// held. True when the packet runs the transmit clock.
bool ReceiveRtpPacket(BindingContext* binding, ULONG index, const UCHAR* frame, const UdpFrame& udp) {
  RxStreamSlot* streams = binding->RxStreams;
  RxStreamSlot& stream = streams[index];
  // The payload is taken from the fixed offset: an RTP header that is longer
  // would land shifted, as noise.
  if (udp.DestinationPort != RTP_PORT || udp.PayloadLength < RTP_HEADER_SIZE) return false;
  if ((frame[FRAME_RTP_FLAGS] & RTP_VERSION_EXTENSION_AND_CSRC_MASK) != RTP_VERSION_2_PLAIN) return false;
  if ((frame[FRAME_RTP_PAYLOAD_TYPE] & RTP_PAYLOAD_TYPE_MASK) != stream.PayloadType) return false;
  const RingState& ring = binding->RxRing;
  if (ring.Memory == nullptr || binding->RingsClearing != 0) return false;
  RxBlock block{};
  if (!LocateRxBlock(streams, index, ReadSamplesPerPacket(), ring.SlotSize, &block)) return false;
  if (ULONG64{udp.PayloadLength} < RTP_HEADER_SIZE + block.Length) return false;

  // One sender per stream (JudgeSender): while it is alive, packets of
  // another host, or of another SSRC that has not shown itself as the
  // sender's restart, are dropped. A new sender and a restarted one are
  // placed next to the most advanced position, as is a sequence jump that its
  // next packet confirms (PlaceBySequence).
  const ULONG ssrc = LoadBe32(frame + FRAME_RTP_SSRC);
  const USHORT sequence = LoadBe16(frame + FRAME_RTP_SEQUENCE);
  const ULONG64 now = KeQueryInterruptTime();
  const RxSender sender = JudgeSender(&stream, udp.Source, ssrc, sequence, now);
  if (sender == RxSender::Foreign) return false;
  const RingView view = ViewOf(ring);
  const ULONG64 opened = binding->RxOpenedPosition;
  ULONG64 position = opened + 1;
  if (sender == RxSender::Latched && stream.Position != 0) {
    if (!PlaceBySequence(&stream, sequence, opened, view.SlotCount, &position)) return false;
  } else {
    stream.BadSequence = RX_NO_BAD_SEQUENCE;
  }
  stream.SenderHeardAt = now;

  // Positions are cleared in full, every stream's block, when the most
  // advanced position first passes them: whatever a consumer reads at or
  // below it, also where a lagging stream has not written yet, is silence or
  // audio of that very position, never of one ring cycle earlier. At most
  // RX_RESYNC_SLOTS of them, in ascending order; in the packet's own slot its
  // block is left to the copy.
  stream.Position = position;
  stream.RingIndex = static_cast<ULONG>(position % view.SlotCount);
  stream.LastSequence = sequence;
  if (position > opened) {
    const auto count = static_cast<ULONG>(position - opened);
    ULONG slot = stream.RingIndex + (stream.RingIndex < count - 1 ? view.SlotCount : 0) - (count - 1);
    for (ULONG i = 1; i < count; ++i) {
      RtlZeroMemory(RingSlotBytes(view, slot, 0), view.SlotSize);
      slot = slot + 1 == view.SlotCount ? 0 : slot + 1;
    }
    UCHAR* own = RingSlotBytes(view, slot, 0);
    const ULONG64 blockEnd = block.Offset + block.Length;
    if (block.Offset != 0) RtlZeroMemory(own, block.Offset);
    if (blockEnd != view.SlotSize) RtlZeroMemory(own + blockEnd, view.SlotSize - blockEnd);
    binding->RxOpenedPosition = position;
  }

  // Publish, then copy: a stream within the publish window writes a position
  // the published value does not cover yet. The published value only grows
  // until the positions restart: the consumer takes a fall as a restart and
  // would decode again what it already had (a stream that enters the table at
  // position 0, or one that comes back within the window). A value above
  // every position reached is from before a restart and gives way.
  volatile LONG64* produced = PositionField(ring.Memory, &RingHeader::ProducedPosition);
  const ULONG64 published = PublishedPosition(streams);
  const auto current = static_cast<ULONG64>(ReadNoFence64(produced));
  KeMemoryBarrier();
  if (published > current || current > binding->RxOpenedPosition) {
    WriteNoFence64(produced, static_cast<LONG64>(published));
  }
  RtlCopyMemory(RingSlotBytes(view, stream.RingIndex, block.Offset), frame + RTP_FRAME_HEADER_SIZE,
                block.Length);

  if (binding->UserEvent != nullptr) {
    const auto consumed =
        static_cast<ULONG64>(ReadNoFence64(PositionField(ring.Memory, &RingHeader::ConsumedPosition)));
    KeMemoryBarrier();
    if (DecideSignal(streams, consumed)) KeSetEvent(binding->UserEvent, 1, false);
  }
  return index == FirstActiveRxStream(streams) && binding->TxEnable != 0 && binding->TxRing.Memory != nullptr;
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
  UdpFrame udp{};
  if (!ReadUdpFrame(frame, length, &udp)) return;
  const LockHold dataPath = AcquireLock(&binding->DataPathLock, atDispatch);
  if (IsPaused(binding)) {
    ReleaseLock(dataPath);
    return;
  }
  const ULONG index = FindRxStreamIndex(binding->RxStreams, udp.Destination);
  if (index == NO_RX_STREAM) {
    ReleaseLock(dataPath);
    HandOffSapFrame(binding, frame, udp);
    return;
  }
  if (ReceiveRtpPacket(binding, index, frame, udp)) RunTransmitClock(binding);
  ReleaseLock(dataPath);
}

}  // namespace wendrix
