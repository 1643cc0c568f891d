/*
 * Holds the table that says, for each control code, which buffer and binding it needs, which of
 * the two is tested first and how a failed test completes. The caller looks a code up with
 * FindControlCodeRule and applies the row it gets back. The table is constant, so it needs no lock
 * or set-up. Serving another code starts with a new row here.
 */
#include "ControlCodeRules.h"

#include "WendrixIoctl.h"
#include "WendrixRecords.h"

namespace wendrix {
namespace {

using B = RequestBuffer;
using N = BindingNeed;
constexpr CheckOrder kBufferFirst = CheckOrder::BufferFirst;
constexpr CheckOrder kBindingFirst = CheckOrder::BindingFirst;

// Replies whose length follows the adapter (an OID's value, two adapter names,
// a status indication's buffer) stay far below this.
constexpr std::uint32_t kVariableReplyBound = 64 * 1024;

// Values follow the field order of ControlCodeRule; the two statuses have the same type, so
// swapping them would still compile. The order decides which error wins: for IOCTL_OPEN_DEVICE a
// file that already has a binding gets STATUS_DEVICE_BUSY even with an empty input, while for
// IOCTL_GET_TX_ENABLE a short buffer is reported before a missing binding. In rows with NotUsed
// the binding status is just a filler.
constexpr ControlCodeRule kRules[] = {
    {IOCTL_OPEN_DEVICE, B::Input, 1, N::MustBeAbsent, STATUS_DEVICE_BUSY, kBindingFirst, STATUS_SUCCESS, 1},
    {IOCTL_QUERY_OID_VALUE, B::Output, OID_VALUE_RECORD_MIN_SIZE, N::Required, STATUS_DEVICE_NOT_CONNECTED,
     kBufferFirst, STATUS_SUCCESS, kVariableReplyBound},
    {IOCTL_QUERY_BINDING, B::Output, sizeof(BindingInfo), N::NotUsed, STATUS_SUCCESS, kBufferFirst,
     STATUS_SUCCESS, kVariableReplyBound},
    {IOCTL_BIND_WAIT, B::Output, 1, N::NotUsed, STATUS_SUCCESS, kBufferFirst, STATUS_SUCCESS, 1},
    {IOCTL_SET_OID_VALUE, B::Input, OID_VALUE_RECORD_MIN_SIZE, N::Required, STATUS_DEVICE_NOT_CONNECTED,
     kBufferFirst, STATUS_SUCCESS, 0},
    {IOCTL_WAIT_STATUS_INDICATION, B::None, 0, N::RequiredWithStatusQueue, STATUS_DEVICE_NOT_CONNECTED,
     kBufferFirst, STATUS_SUCCESS, kVariableReplyBound},
    {IOCTL_PROBE_BULK_BUFFER, B::Output, PROBE_BULK_BUFFER_SIZE, N::Required, STATUS_UNSUCCESSFUL,
     kBufferFirst, STATUS_SUCCESS, PROBE_BULK_BUFFER_SIZE},
    {IOCTL_SET_PACKET_CONFIG, B::Input, sizeof(PacketConfig), N::Required, STATUS_UNSUCCESSFUL, kBindingFirst,
     STATUS_UNSUCCESSFUL, sizeof(PacketConfig)},
    {IOCTL_GET_TX_ENABLE, B::Output, 1, N::Required, STATUS_UNSUCCESSFUL, kBufferFirst, STATUS_SUCCESS, 1},
    {IOCTL_SET_TX_ENABLE, B::Input, 1, N::Required, STATUS_UNSUCCESSFUL, kBufferFirst, STATUS_SUCCESS, 1},
    {IOCTL_RESET_RINGS, B::Output, 1, N::Required, STATUS_UNSUCCESSFUL, kBufferFirst, STATUS_SUCCESS, 1},
    {IOCTL_READ_STREAM_STATUS, B::Output, sizeof(StreamStatus), N::Required, STATUS_UNSUCCESSFUL,
     kBufferFirst, STATUS_SUCCESS, sizeof(StreamStatus)},
    {IOCTL_SET_AUX_FLAG, B::Input, 1, N::Required, STATUS_UNSUCCESSFUL, kBufferFirst, STATUS_SUCCESS, 1},
    {IOCTL_GET_LATCHED_FLAG, B::Output, 1, N::Required, STATUS_UNSUCCESSFUL, kBufferFirst, STATUS_SUCCESS, 1},
    {IOCTL_SET_MULTICAST_ENABLE, B::Input, 1, N::Required, STATUS_UNSUCCESSFUL, kBufferFirst, STATUS_SUCCESS,
     0},
    {IOCTL_GET_MULTICAST_ENABLE, B::Output, 1, N::Required, STATUS_UNSUCCESSFUL, kBufferFirst, STATUS_SUCCESS,
     1},
    {IOCTL_GET_ADAPTER_PAUSED, B::Output, 1, N::Required, STATUS_UNSUCCESSFUL, kBufferFirst, STATUS_SUCCESS,
     1},
    {IOCTL_MAP_RX_RING, B::MappingOutput, sizeof(RingMapping), N::ReportedInReply, STATUS_UNSUCCESSFUL,
     kBufferFirst, STATUS_BUFFER_TOO_SMALL, sizeof(RingMapping)},
    {IOCTL_MAP_TX_RING, B::MappingOutput, sizeof(RingMapping), N::ReportedInReply, STATUS_UNSUCCESSFUL,
     kBufferFirst, STATUS_BUFFER_TOO_SMALL, sizeof(RingMapping)},
    {IOCTL_KICK_TX, B::None, 0, N::RequiredWithSendRing, STATUS_INVALID_DEVICE_STATE, kBufferFirst,
     STATUS_SUCCESS, 0},
    {IOCTL_CLOSE_DEVICE, B::None, 0, N::Required, STATUS_UNSUCCESSFUL, kBufferFirst, STATUS_SUCCESS, 0},
    // Any input length is accepted (only exactly 8 bytes register an event), so the code reads it itself.
    {IOCTL_REGISTER_RX_EVENT, B::None, 0, N::Required, STATUS_DEVICE_NOT_CONNECTED, kBindingFirst,
     STATUS_SUCCESS, 0},
};

}  // namespace

// Searches from the top and returns the first match, so a second row for the same code would never
// be reached. The result points into the static table: it stays valid and must not be freed.
const ControlCodeRule* FindControlCodeRule(std::uint32_t code) {
  for (const ControlCodeRule& rule : kRules) {
    if (rule.Code == code) return &rule;
  }
  return nullptr;
}

}  // namespace wendrix
