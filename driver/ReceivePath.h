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

// Frame offsets the path reads (untagged Ethernet II, IPv4, UDP, RTP). The
// payload is read at RTP_FRAME_HEADER_SIZE, which holds only for IPv4 without
// options and RTP without CSRCs or extension: other frames are not placed.
constexpr kplat::ULONG FRAME_IPV4_VERSION_LENGTH = 14;
constexpr kplat::ULONG FRAME_IPV4_DESTINATION = 30;
constexpr kplat::ULONG FRAME_UDP_DESTINATION_PORT = 36;
constexpr kplat::ULONG FRAME_SAP_FLAGS = 42;
constexpr kplat::ULONG FRAME_RTP_FLAGS = 42;  // V, P, X, CC
constexpr kplat::ULONG FRAME_RTP_SEQUENCE = 44;

// The protocol's receive handler.
void OnReceiveNetBufferLists(kplat::NDIS_HANDLE protocolBindingContext,
                             kplat::NET_BUFFER_LIST* netBufferLists, kplat::NDIS_PORT_NUMBER portNumber,
                             kplat::ULONG numberOfNetBufferLists, kplat::ULONG receiveFlags);

// One frame of at least RTP_FRAME_HEADER_SIZE + 1 bytes. An RTP packet costs
// at most the clearing of RX_RESYNC_SLOTS ring slots besides its own copy,
// whatever its sequence number says.
void ProcessFrame(BindingContext* binding, const kplat::UCHAR* frame, kplat::ULONG length, bool atDispatch);

}  // namespace wendrix
