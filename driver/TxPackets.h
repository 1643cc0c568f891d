#pragma once
// The preallocated transmit packets of one open of a binding, and the send
// ring they read their payload from. Both live until the binding has let them
// go and the last packet in flight has completed, so releasing the streaming
// resources never frees memory under a send.

#include "BindingContext.h"
#include "kplat/Kernel.h"

namespace wendrix {

constexpr kplat::ULONG TX_DESCRIPTOR_LIMIT = 25000;
constexpr kplat::ULONG TX_RING_TAG = kplat::PoolTag("LGxT");
constexpr kplat::ULONG PACKET_TAG = kplat::PoolTag("Pack");

struct TxPacketSet;

struct PacketDescriptor {
  kplat::SLIST_ENTRY Link;      // first: the free list's entry is the descriptor
  kplat::NET_BUFFER_LIST* Nbl;  // context area: this descriptor's address
  kplat::UCHAR* Header;         // FrameBuffer
  kplat::PMDL PayloadMdl;       // rebuilt over the send-ring block of each packet
  kplat::PMDL FrameMdl;         // heads the net buffer's MDL chain
  TxPacketSet* Owner;
  kplat::UCHAR FrameBuffer[MAX_FRAME_SIZE];
};

struct TxPacketSet {
  volatile kplat::LONG RefCount;  // the binding's own, and one per packet in flight
  kplat::SLIST_HEADER FreeDescriptors;
  kplat::UCHAR* RingMemory;  // the send ring; nullptr when it could not be made
  kplat::ULONG DescriptorCount;
};

// Makes up to TX_DESCRIPTOR_LIMIT descriptors (fewer when memory runs out)
// over the binding's NBL pool, and the send ring of `ringBytes` bytes (0: no
// send ring). nullptr when not even the set could be allocated.
TxPacketSet* CreateTxPacketSet(BindingContext* binding, kplat::SIZE_T ringBytes);

// Drops one reference; the last one frees every descriptor and the send ring.
void ReleaseTxPacketSet(TxPacketSet* set);

}  // namespace wendrix
