#pragma once
// The receive-clocked transmit path: each accepted packet of the first active
// receive stream sends one or two send-ring slots, each as one RTP packet per
// output stream, with the payload described in place in the send ring.

#include "BindingContext.h"
#include "kplat/Kernel.h"

namespace wendrix {

// One step of the transmit clock; called with the data-path lock held, so at
// DISPATCH_LEVEL.
void RunTransmitClock(BindingContext* binding);

// A descriptor's list ready to send with the stream's header and the block
// of `length` bytes at `block` as payload, or nullptr (no descriptor, no NBL
// pool, or a payload that does not fit a frame). The length is the one the
// caller checked against the slot: the driver-wide samples per packet may
// change under a step (another binding's configuration), so it is not read
// again here. Each packet holds a binding reference, a reference on its packet
// set and a count in PendingOps until its send completes.
kplat::NET_BUFFER_LIST* BuildTxPacket(BindingContext* binding, bool atDispatch, kplat::LONG streamIndex,
                                      kplat::UCHAR* block, kplat::ULONG64 length);

// The protocol's send-complete handler.
void OnSendComplete(kplat::NDIS_HANDLE protocolBindingContext, kplat::NET_BUFFER_LIST* netBufferLists,
                    kplat::ULONG sendCompleteFlags);

}  // namespace wendrix
