/*
 * Gives a process its own user-space view of a binding's receive or send ring, and takes it back.
 * MapRing reads the ring's state under spin locks, maps outside them because mapping may not run
 * at raised IRQL, then stores the result under the ring's lock. RingMapGate is held over these
 * steps and over UnmapRingsOfProcess, so neither meets the other half done. A table entry with a
 * null Process is free; a filled one owns an MDL, a mapping and a process reference until
 * UndoUserMapping releases all three.
 */
#include "RingUserMappings.h"

namespace wendrix {

using namespace kplat;

namespace {

RingState* RingOf(BindingContext* binding, RingKind kind) {
  return kind == RingKind::Receive ? &binding->RxRing : &binding->TxRing;
}

// A null `process` finds a free entry, as cleared entries have a null Process. The caller holds
// the ring's lock, and the result points into the table itself.
RingUserMapping* FindMapping(RingState* ring, PEPROCESS process) {
  for (RingUserMapping& entry : ring->Mappings) {
    if (entry.Process == process) return &entry;
  }
  return nullptr;
}

// Needs the send ring's memory and the data-path lock, so that whoever holds that lock sees the
// driver's position and the header restart together. It runs on each request for the send ring,
// also when the process already has its mapping.
void RestartSendSequence(BindingContext* binding) {
  binding->TxConsumerPosition = 0;
  binding->TxReserveReached = 0;
  auto* header = reinterpret_cast<RingHeader*>(binding->TxRing.Memory);
  WriteNoFence64(reinterpret_cast<volatile LONG64*>(&header->ProducedPosition), 0);
  WriteNoFence64(reinterpret_cast<volatile LONG64*>(&header->ConsumedPosition), 0);
}

struct RingSnapshot {
  UCHAR* Memory;
  ULONG SlotSize;
  RingUserMapping Existing;
  bool HasFreeEntry;
};

// Under the locks: the ring's memory and size and the process's mapping.
bool TakeSnapshot(BindingContext* binding, RingKind kind, PEPROCESS process, RingSnapshot* snapshot) {
  RingState* ring = RingOf(binding, kind);
  KIRQL oldIrql;
  // The data-path lock comes first and raises the IRQL, which the DPC-level acquire of the ring
  // lock relies on. The release runs in reverse, and only the outer one restores the old IRQL.
  KeAcquireSpinLock(&binding->DataPathLock, &oldIrql);
  KeAcquireSpinLockAtDpcLevel(&ring->Lock);
  const bool present = ring->Memory != nullptr;
  if (present) {
    if (kind == RingKind::Send) RestartSendSequence(binding);
    snapshot->Memory = ring->Memory;
    snapshot->SlotSize = ring->SlotSize;
    const RingUserMapping* existing = FindMapping(ring, process);
    // Copied, because the table entry may be read only under the lock.
    snapshot->Existing = existing != nullptr ? *existing : RingUserMapping{};
    snapshot->HasFreeEntry = FindMapping(ring, nullptr) != nullptr;
  }
  KeReleaseSpinLockFromDpcLevel(&ring->Lock);
  KeReleaseSpinLock(&binding->DataPathLock, oldIrql);
  return present;
}

NTSTATUS MapIntoCurrentProcess(const RingSnapshot& snapshot, PEPROCESS process, RingUserMapping* made) {
  if (!snapshot.HasFreeEntry) return STATUS_INSUFFICIENT_RESOURCES;
  const ULONG bytes = static_cast<ULONG>(RingMappedSize(snapshot.SlotSize));
  PMDL mdl = IoAllocateMdl(snapshot.Memory, bytes, false, false, nullptr);
  if (mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The ring memory is nonpaged, so the MDL only describes pages that are resident anyway. Nothing
  // is locked here, and IoFreeMdl alone undoes it.
  MmBuildMdlForNonPagedPool(mdl);
  NTSTATUS exceptionCode = STATUS_SUCCESS;
  void* address = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, false, NormalPagePriority,
                                               &exceptionCode);
  if (address == nullptr) {
    IoFreeMdl(mdl);
    // A null address without an exception code must still be reported as a failure, or MapRing
    // would store an empty mapping.
    return exceptionCode != STATUS_SUCCESS ? exceptionCode : STATUS_INSUFFICIENT_RESOURCES;
  }
  // Keeps the process object valid for the later attach in UndoUserMapping, which drops this
  // reference.
  ObReferenceObject(process);
  *made = RingUserMapping{process, mdl, address};
  return STATUS_SUCCESS;
}

// The free entry is used without a null check: the snapshot saw one, and MapRing still holds the
// gate that keeps another request from filling it.
void StoreMapping(BindingContext* binding, RingKind kind, const RingUserMapping& made) {
  RingState* ring = RingOf(binding, kind);
  KIRQL oldIrql;
  KeAcquireSpinLock(&ring->Lock, &oldIrql);
  *FindMapping(ring, nullptr) = made;
  KeReleaseSpinLock(&ring->Lock, oldIrql);
}

// Copying and clearing under one lock hold means that a mapping is handed out for undoing only
// once. Without an entry `taken` stays as it was, so callers pass it zeroed and test Process.
void TakeMappingsOf(RingState* ring, PEPROCESS process, RingUserMapping* taken) {
  KIRQL oldIrql;
  KeAcquireSpinLock(&ring->Lock, &oldIrql);
  if (RingUserMapping* entry = FindMapping(ring, process)) {
    *taken = *entry;
    *entry = RingUserMapping{};
  }
  KeReleaseSpinLock(&ring->Lock, oldIrql);
}

}  // namespace

void MapRing(BindingContext* binding, RingKind kind, RingMapping* mapping) {
  *mapping = RingMapping{};
  if (binding == nullptr) {
    mapping->Status = static_cast<ULONG>(STATUS_UNSUCCESSFUL);
    return;
  }
  // The gate keeps the release of the ring from running between the snapshot
  // and the mapping.
  KeWaitForSingleObject(&binding->RingMapGate, Executive, KernelMode, false, nullptr);
  PEPROCESS process = PsGetCurrentProcess();
  RingSnapshot snapshot{};
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  RingUserMapping own{};
  if (TakeSnapshot(binding, kind, process, &snapshot)) {
    own = snapshot.Existing;
    status = STATUS_SUCCESS;
    // A repeated request gets the earlier address back. This also keeps one entry per process and
    // ring, which matters because TakeMappingsOf removes just one.
    if (own.Process == nullptr) {
      status = MapIntoCurrentProcess(snapshot, process, &own);
      if (NT_SUCCESS(status)) StoreMapping(binding, kind, own);
    }
  }
  // Reached after failures too: a gate left closed would block every later map or unmap of this
  // binding.
  KeSetEvent(&binding->RingMapGate, 0, false);

  mapping->Status = static_cast<ULONG>(status);
  if (!NT_SUCCESS(status)) return;
  mapping->UserAddress = reinterpret_cast<ULONG64>(own.UserAddress);
  mapping->MappedSize = static_cast<ULONG>(RingMappedSize(snapshot.SlotSize));
  mapping->SlotSize = snapshot.SlotSize;
  mapping->SlotCount = RING_SLOT_COUNT;
}

void UnmapRingsOfProcess(BindingContext* binding, PEPROCESS process) {
  if (binding == nullptr || process == nullptr) return;
  KeWaitForSingleObject(&binding->RingMapGate, Executive, KernelMode, false, nullptr);
  RingUserMapping rx{};
  RingUserMapping tx{};
  TakeMappingsOf(&binding->RxRing, process, &rx);
  TakeMappingsOf(&binding->TxRing, process, &tx);
  if (rx.Process != nullptr) UndoUserMapping(&rx);
  if (tx.Process != nullptr) UndoUserMapping(&tx);
  KeSetEvent(&binding->RingMapGate, 0, false);
}

// Attaches first, because the user address means something only in that process. The MDL is freed
// after the unmap that needs it, and the process reference goes last.
void UndoUserMapping(RingUserMapping* mapping) {
  KAPC_STATE apcState;
  KeStackAttachProcess(mapping->Process, &apcState);
  MmUnmapLockedPages(mapping->UserAddress, mapping->Mdl);
  KeUnstackDetachProcess(&apcState);
  IoFreeMdl(mapping->Mdl);
  ObDereferenceObject(mapping->Process);
  *mapping = RingUserMapping{};
}

}  // namespace wendrix
