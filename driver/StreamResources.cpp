/*
 * Creates, releases and clears a binding's receive ring, send ring and packet set. Memory is
 * obtained before DataPathLock is taken and installed under it; on release the pointers are
 * detached under the lock and the memory is freed after it. Locks nest in one order: RingMapGate,
 * then DataPathLock, then a ring's own lock or StreamTableLock. The gate is an event held across
 * the slow work of freeing and clearing, so those two exclude each other.
 */
#include "StreamResources.h"

#include "DriverGlobals.h"
#include "PacketConfigPlan.h"
#include "RingUserMappings.h"
#include "TxPackets.h"

namespace wendrix {

using namespace kplat;

namespace {

// Slot bytes of `channels` channels at the driver-wide samples per packet and
// the bytes of a ring of such slots plus `extra`; false when the ring would
// not fit the 32-bit sizes that the mapping reports.
bool RingSize(LONG64 channels, ULONG samplesPerPacket, ULONG extra, ULONG* slotSize, SIZE_T* bytes) {
  const ULONG64 slot = RingSlotSizeOf(channels, samplesPerPacket);
  // The fit is judged on the 64-bit slot size, before the casts below could cut a larger one
  // short.
  if (!RingSizeFits(slot, extra)) return false;
  *slotSize = static_cast<ULONG>(slot);
  *bytes = static_cast<SIZE_T>(RingMappedSize(*slotSize) + extra);
  return true;
}

void WriteRingHeader(UCHAR* memory, ULONG slotSize) {
  auto* header = reinterpret_cast<RingHeader*>(memory);
  header->SlotSize = slotSize;
  header->SlotCount = RING_SLOT_COUNT;
  // Stores without a fence are enough: both callers write the header before InstallRing publishes
  // the memory under the ring lock.
  WriteNoFence64(reinterpret_cast<volatile LONG64*>(&header->ProducedPosition), 0);
  WriteNoFence64(reinterpret_cast<volatile LONG64*>(&header->ConsumedPosition), 0);
}

// Installs fresh ring memory into an empty ring state. False when the ring
// still had memory (then the caller keeps ownership of `memory`).
bool InstallRing(RingState* ring, UCHAR* memory, ULONG slotSize) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&ring->Lock, &oldIrql);
  // Test and installation share one hold of the lock, so two callers cannot both find the ring
  // empty.
  const bool installed = ring->Memory == nullptr;
  if (installed) {
    ring->Memory = memory;
    ring->SlotSize = slotSize;
    ring->SlotCount = RING_SLOT_COUNT;
  }
  KeReleaseSpinLock(&ring->Lock, oldIrql);
  return installed;
}

// What a ring owned at the moment of detaching, held by the caller alone so that it can be torn
// down without the ring lock.
struct DetachedRing {
  UCHAR* Memory;
  RingUserMapping Mappings[RING_MAX_USER_MAPPINGS];
};

// Empties the ring state. The slot size and count stay behind, so a null Memory is the sign of an
// empty ring. Clearing the mappings keeps a second call from undoing them again.
DetachedRing DetachRing(RingState* ring) {
  DetachedRing detached{};
  KIRQL oldIrql;
  KeAcquireSpinLock(&ring->Lock, &oldIrql);
  detached.Memory = ring->Memory;
  ring->Memory = nullptr;
  for (ULONG i = 0; i < RING_MAX_USER_MAPPINGS; ++i) {
    detached.Mappings[i] = ring->Mappings[i];
    ring->Mappings[i] = RingUserMapping{};
  }
  KeReleaseSpinLock(&ring->Lock, oldIrql);
  return detached;
}

void UndoMappings(RingUserMapping* mappings) {
  for (ULONG i = 0; i < RING_MAX_USER_MAPPINGS; ++i) {
    // An entry without a process is unused.
    if (mappings[i].Process != nullptr) UndoUserMapping(&mappings[i]);
  }
}

struct RingSpan {
  UCHAR* Memory;
  SIZE_T Bytes;  // header and slots: the send ring's spare bytes stay as they are
};

// The null test is needed because SlotSize outlives a detach and would otherwise give a length for
// memory that is gone.
RingSpan SpanOf(const RingState& ring) {
  return RingSpan{ring.Memory,
                  ring.Memory != nullptr ? static_cast<SIZE_T>(RingMappedSize(ring.SlotSize)) : 0};
}

}  // namespace

bool AllocateStreamResources(BindingContext* binding) {
  if (binding == nullptr) return false;
  // Read once, so that both rings are sized for the same samples per packet.
  const ULONG samplesPerPacket = ReadSamplesPerPacket();

  ULONG rxSlotSize = 0;
  SIZE_T rxBytes = 0;
  // A failure of the receive ring ends the call before the binding has been changed.
  if (!RingSize(binding->Config.InputChannels, samplesPerPacket, 0, &rxSlotSize, &rxBytes)) return false;
  auto* rxMemory = static_cast<UCHAR*>(PoolAlloc(rxBytes, RX_RING_TAG, POOL_FLAG_USER_SHAREABLE));
  if (rxMemory == nullptr) return false;
  WriteRingHeader(rxMemory, rxSlotSize);

  // Negative output channel counts describe no stream and no send slot.
  ULONG txSlotSize = 0;
  SIZE_T txBytes = 0;
  if (!RingSize(static_cast<LONG>(binding->Config.OutputChannels), samplesPerPacket, TX_RING_SPARE,
                &txSlotSize, &txBytes)) {
    // A send ring that does not fit is no failure: the packet set is created with 0 ring bytes,
    // and the code below accepts a set without ring memory, or no set.
    txBytes = 0;
  }
  TxPacketSet* packets = CreateTxPacketSet(binding, txBytes);
  if (packets != nullptr && packets->RingMemory != nullptr) WriteRingHeader(packets->RingMemory, txSlotSize);

  KIRQL oldIrql;
  KeAcquireSpinLock(&binding->DataPathLock, &oldIrql);
  // A receive ring that is already installed stays, and the new memory is freed.
  if (!InstallRing(&binding->RxRing, rxMemory, rxSlotSize)) {
    PoolFree(rxMemory, RX_RING_TAG);
  }
  KIRQL tableIrql;
  KeAcquireSpinLock(&binding->StreamTableLock, &tableIrql);
  for (RxStreamSlot& stream : binding->RxStreams) stream.Position = 0;
  KeReleaseSpinLock(&binding->StreamTableLock, tableIrql);
  binding->RxOpenedPosition = 0;
  TxPacketSet* previous = binding->TxPackets;
  binding->TxPackets = packets;
  // The send ring's memory comes from the packet set, so the two must change together. If the ring
  // still has memory, the old set is put back and the new one takes its place in `previous`, to be
  // released below.
  if (packets != nullptr && packets->RingMemory != nullptr &&
      !InstallRing(&binding->TxRing, packets->RingMemory, txSlotSize)) {
    binding->TxPackets = previous;
    previous = packets;
  }
  binding->TxConsumerPosition = 0;
  binding->TxReserveReached = 0;
  KeReleaseSpinLock(&binding->DataPathLock, oldIrql);

  if (previous != nullptr) ReleaseTxPacketSet(previous);
  return true;
}

bool FreeStreamResources(BindingContext* binding) {
  if (binding == nullptr) return false;
  // Waits without a timeout, so the caller must run below DISPATCH_LEVEL.
  KeWaitForSingleObject(&binding->RingMapGate, Executive, KernelMode, false, nullptr);

  KIRQL oldIrql;
  KeAcquireSpinLock(&binding->DataPathLock, &oldIrql);
  // Event, rings and packets leave the binding in one hold of the lock, so its other holders see
  // all of them or none.
  KEVENT* event = binding->UserEvent;
  binding->UserEvent = nullptr;
  DetachedRing rx = DetachRing(&binding->RxRing);
  DetachedRing tx = DetachRing(&binding->TxRing);
  TxPacketSet* packets = binding->TxPackets;
  binding->TxPackets = nullptr;
  KeReleaseSpinLock(&binding->DataPathLock, oldIrql);

  if (event != nullptr) ObDereferenceObject(event);
  // User mappings are undone before the pool memory is freed; otherwise a process would keep a
  // view of freed pages.
  UndoMappings(rx.Mappings);
  UndoMappings(tx.Mappings);
  KeSetEvent(&binding->RingMapGate, 0, false);
  if (rx.Memory != nullptr) PoolFree(rx.Memory, RX_RING_TAG);
  // The detached send memory has no free of its own here, as it came from this set's RingMemory.
  if (packets != nullptr) ReleaseTxPacketSet(packets);

  KeAcquireSpinLock(&binding->StreamTableLock, &oldIrql);
  for (RxStreamSlot& stream : binding->RxStreams) {
    if (stream.SessionName != nullptr) PoolFree(stream.SessionName, SESSION_NAME_TAG);
    // Cleared under the same hold of the table lock, so no later holder finds or frees a stale
    // name.
    stream.SessionName = nullptr;
  }
  KeReleaseSpinLock(&binding->StreamTableLock, oldIrql);
  return true;
}

bool ResetStreamFlags(BindingContext* binding) {
  if (binding == nullptr) return false;
  binding->MulticastEnable = 0;
  binding->AuxFlag = 0;
  return true;
}

bool ResetRings(BindingContext* binding) {
  if (binding == nullptr) return false;
  // Holding the gate keeps both rings allocated: their release waits for it.
  KeWaitForSingleObject(&binding->RingMapGate, Executive, KernelMode, false, nullptr);
  KIRQL oldIrql;
  KeAcquireSpinLock(&binding->DataPathLock, &oldIrql);
  // Raised in the same hold that reads the spans: earlier holders of the lock are done with the
  // rings, and later ones see the flag before the zeroing starts.
  binding->RingsClearing = 1;
  const RingSpan rx = SpanOf(binding->RxRing);
  const RingSpan tx = SpanOf(binding->TxRing);
  KeReleaseSpinLock(&binding->DataPathLock, oldIrql);

  // Up to twice 46 MB: zeroed without the data-path lock, which every frame
  // needs at once. Frames leave the rings alone meanwhile instead of waiting.
  if (rx.Memory != nullptr) RtlZeroMemory(rx.Memory, rx.Bytes);
  if (tx.Memory != nullptr) RtlZeroMemory(tx.Memory, tx.Bytes);

  KeAcquireSpinLock(&binding->DataPathLock, &oldIrql);
  // The outer lock has already raised the IRQL to DISPATCH_LEVEL, so this one saves none and
  // `oldIrql` keeps the caller's level.
  KeAcquireSpinLockAtDpcLevel(&binding->StreamTableLock);
  for (RxStreamSlot& stream : binding->RxStreams) {
    stream.LastSequence = 0;
    stream.StallCount = 0;
    stream.RingIndex = 0;
    stream.Position = 0;
  }
  KeReleaseSpinLockFromDpcLevel(&binding->StreamTableLock);
  binding->RxOpenedPosition = 0;
  binding->TxConsumerPosition = 0;
  binding->TxReserveReached = 0;
  // Lowered in the same hold that resets the positions, so frames return to zeroed memory and
  // zeroed positions together.
  binding->RingsClearing = 0;
  KeReleaseSpinLock(&binding->DataPathLock, oldIrql);
  // Signalled last: a waiting FreeStreamResources may take the rings away from here on.
  KeSetEvent(&binding->RingMapGate, 0, false);
  return true;
}

}  // namespace wendrix
