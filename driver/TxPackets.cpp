/*
 * Allocates a binding's transmit packets in advance and ties their lifetime, and the send ring's,
 * to one reference count. CreateTxPacketSet fills a lock-free list with descriptors, each owning a
 * header buffer, two MDLs and a net buffer list that points back to it. ReleaseTxPacketSet takes
 * it all down when the last reference goes.
 */
#include "TxPackets.h"

namespace wendrix {

using namespace kplat;

namespace {

constexpr USHORT NBL_CONTEXT_SIZE = sizeof(PacketDescriptor*);

// Also used for half-built descriptors, so it relies on unset pointers being null. The net buffer
// list goes before the frame MDL it refers to.
void FreeDescriptor(PacketDescriptor* descriptor) {
  if (descriptor->PayloadMdl != nullptr) IoFreeMdl(descriptor->PayloadMdl);
  if (descriptor->Nbl != nullptr) NdisFreeNetBufferList(descriptor->Nbl);
  if (descriptor->FrameMdl != nullptr) NdisFreeMdl(descriptor->FrameMdl);
  PoolFree(descriptor, PACKET_TAG);
}

// A payload block of up to a frame's payload may start anywhere in a page, so
// the payload MDL must be able to describe two pages.
PMDL AllocatePayloadMdl(PacketDescriptor* descriptor) {
  static_assert(MAX_FRAME_SIZE <= PAGE_SIZE);
  // The buffer address serves only to size the MDL. PAGE_SIZE + 1 bytes touch at least two pages
  // from any start, while a block of at most one page touches no more than two: 200 bytes from
  // offset 4000 of a 4096-byte page reach into the next.
  return IoAllocateMdl(descriptor->FrameBuffer, static_cast<ULONG>(PAGE_SIZE + 1), false, false, nullptr);
}

PacketDescriptor* CreateDescriptor(BindingContext* binding, TxPacketSet* set) {
  auto* descriptor = static_cast<PacketDescriptor*>(PoolAlloc(sizeof(PacketDescriptor), PACKET_TAG));
  if (descriptor == nullptr) return nullptr;
  *descriptor = PacketDescriptor{};
  descriptor->Owner = set;
  descriptor->Header = descriptor->FrameBuffer;
  descriptor->FrameMdl = NdisAllocateMdl(binding->BindingHandle, descriptor->FrameBuffer, MAX_FRAME_SIZE);
  descriptor->PayloadMdl = AllocatePayloadMdl(descriptor);
  if (descriptor->FrameMdl != nullptr && descriptor->PayloadMdl != nullptr) {
    descriptor->Nbl = NdisAllocateNetBufferAndNetBufferList(binding->NblPool, NBL_CONTEXT_SIZE, 0,
                                                            descriptor->FrameMdl, 0, MAX_FRAME_SIZE);
  }
  // Covers all three allocations, since the list is only tried once both MDLs exist.
  if (descriptor->Nbl == nullptr) {
    FreeDescriptor(descriptor);
    return nullptr;
  }
  *static_cast<PacketDescriptor**>(NET_BUFFER_LIST_CONTEXT_DATA_START(descriptor->Nbl)) = descriptor;
  // NDIS uses the source handle to return the completed list to this binding.
  descriptor->Nbl->SourceHandle = binding->BindingHandle;
  return descriptor;
}

}  // namespace

TxPacketSet* CreateTxPacketSet(BindingContext* binding, SIZE_T ringBytes) {
  auto* set = static_cast<TxPacketSet*>(PoolAlloc(sizeof(TxPacketSet), PACKET_TAG));
  if (set == nullptr) return nullptr;
  *set = TxPacketSet{};
  // The creator's own reference, to be dropped with ReleaseTxPacketSet.
  set->RefCount = 1;
  InitializeSListHead(&set->FreeDescriptors);
  if (binding->NblPool != nullptr) {
    while (set->DescriptorCount < TX_DESCRIPTOR_LIMIT) {
      PacketDescriptor* descriptor = CreateDescriptor(binding, set);
      // A shortage ends the filling but keeps the descriptors already made.
      if (descriptor == nullptr) break;
      InterlockedPushEntrySList(&set->FreeDescriptors, &descriptor->Link);
      set->DescriptorCount += 1;
    }
  }
  if (ringBytes != 0) {
    // A failed ring does not fail the set, so callers must check RingMemory.
    set->RingMemory = static_cast<UCHAR*>(PoolAlloc(ringBytes, TX_RING_TAG, POOL_FLAG_USER_SHAREABLE));
  }
  return set;
}

void ReleaseTxPacketSet(TxPacketSet* set) {
  if (InterlockedDecrement(&set->RefCount) != 0) return;
  // At zero no packet is in flight, so every descriptor is back on the list and nothing can still
  // read the ring.
  while (SLIST_ENTRY* entry = InterlockedPopEntrySList(&set->FreeDescriptors)) {
    FreeDescriptor(reinterpret_cast<PacketDescriptor*>(entry));
  }
  if (set->RingMemory != nullptr) PoolFree(set->RingMemory, TX_RING_TAG);
  PoolFree(set, PACKET_TAG);
}

}  // namespace wendrix
