#pragma once
// The RTP receive path: every frame that NDIS indicates to a binding. A frame
// for the group of a receive stream is placed by its RTP sequence number into
// the receive ring, the ring is published, the audio thread woken by the
// stall rule and, for the first active stream, the transmit clock run. Any
// other frame that starts like a SAP announcement or deletion is handed to
// stream discovery.

#include "BindingContext.h"
#include "kplat/Kernel.h"

namespace wendrix {

// Frame offsets the path reads (untagged Ethernet II, IPv4 without options,
// UDP, RTP without CSRC or extension).
constexpr kplat::ULONG FRAME_IPV4_DESTINATION = 30;
constexpr kplat::ULONG FRAME_UDP_DESTINATION_PORT = 36;
constexpr kplat::ULONG FRAME_SAP_FLAGS = 42;
constexpr kplat::ULONG FRAME_RTP_SEQUENCE = 44;

// The protocol's receive handler.
void OnReceiveNetBufferLists(kplat::NDIS_HANDLE protocolBindingContext,
                             kplat::NET_BUFFER_LIST* netBufferLists, kplat::NDIS_PORT_NUMBER portNumber,
                             kplat::ULONG numberOfNetBufferLists, kplat::ULONG receiveFlags);

// One frame of at least RTP_FRAME_HEADER_SIZE + 1 bytes.
void ProcessFrame(BindingContext* binding, const kplat::UCHAR* frame, kplat::ULONG length, bool atDispatch);

// The first receive stream of a group (network order), or index 0xFFFFFFFF.
bool FindRxStream(BindingContext* binding, kplat::ULONG address, kplat::ULONG* index);

// Called with the data-path lock held.
bool ShouldSignalUser(BindingContext* binding, bool atDispatch);

}  // namespace wendrix
