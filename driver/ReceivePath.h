#pragma once
// The RTP receive path: every frame that NDIS indicates to a binding. An RTP
// packet of a receive stream's sender, to the stream's group, is placed by its
// RTP sequence number into the receive ring, the ring is published, the audio
// thread woken by the stall rule and, for the first active stream, the
// transmit clock run. A SAP announcement or deletion to the SAP group and
// port is handed to stream discovery.

#include "BindingContext.h"
#include "UdpFrame.h"
#include "kplat/Kernel.h"

namespace wendrix {

// Frame offsets of the RTP and SAP fields the path reads, behind the UDP
// header (UdpFrame.h). The payload is read at RTP_FRAME_HEADER_SIZE, which
// holds only for RTP without CSRCs or extension: other packets are not placed.
constexpr kplat::ULONG FRAME_SAP_FLAGS = 42;
constexpr kplat::ULONG FRAME_SAP_MESSAGE_ID_HASH = 44;
constexpr kplat::ULONG FRAME_SAP_ORIGIN = 46;
constexpr kplat::ULONG FRAME_RTP_FLAGS = 42;  // V, P, X, CC
constexpr kplat::ULONG FRAME_RTP_PAYLOAD_TYPE = 43;
constexpr kplat::ULONG FRAME_RTP_SEQUENCE = 44;
constexpr kplat::ULONG FRAME_RTP_SSRC = 50;

// The protocol's receive handler.
void OnReceiveNetBufferLists(kplat::NDIS_HANDLE protocolBindingContext,
                             kplat::NET_BUFFER_LIST* netBufferLists, kplat::NDIS_PORT_NUMBER portNumber,
                             kplat::ULONG numberOfNetBufferLists, kplat::ULONG receiveFlags);

// One frame. Only an IPv4 UDP datagram is looked at (UdpFrame.h); every check
// comes before any copy. An RTP packet costs at most the clearing of
// RX_RESYNC_SLOTS ring slots besides its own copy, whatever its sequence
// number says.
void ProcessFrame(BindingContext* binding, const kplat::UCHAR* frame, kplat::ULONG length, bool atDispatch);

}  // namespace wendrix
