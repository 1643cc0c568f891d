#include "ControlCodeRules.h"

#include "WendrixIoctl.h"
#include "WendrixRecords.h"

namespace wendrix {
namespace {

using B = RequestBuffer;
using N = BindingNeed;
constexpr CheckOrder kBufferFirst = CheckOrder::BufferFirst;
constexpr CheckOrder kBindingFirst = CheckOrder::BindingFirst;

constexpr ControlCodeRule kRules[] = {
    {IOCTL_OPEN_DEVICE, B::Input, 1, N::MustBeAbsent, STATUS_DEVICE_BUSY, kBindingFirst, STATUS_SUCCESS},
    {IOCTL_QUERY_OID_VALUE, B::Output, OID_VALUE_RECORD_MIN_SIZE, N::Required, STATUS_DEVICE_NOT_CONNECTED,
     kBufferFirst, STATUS_SUCCESS},
    {IOCTL_QUERY_BINDING, B::Output, sizeof(BindingInfo), N::NotUsed, STATUS_SUCCESS, kBufferFirst,
     STATUS_SUCCESS},
    {IOCTL_BIND_WAIT, B::Output, 1, N::NotUsed, STATUS_SUCCESS, kBufferFirst, STATUS_SUCCESS},
    {IOCTL_SET_OID_VALUE, B::Input, OID_VALUE_RECORD_MIN_SIZE, N::Required, STATUS_DEVICE_NOT_CONNECTED,
     kBufferFirst, STATUS_SUCCESS},
    {IOCTL_WAIT_STATUS_INDICATION, B::None, 0, N::RequiredWithStatusQueue, STATUS_DEVICE_NOT_CONNECTED,
     kBufferFirst, STATUS_SUCCESS},
    {IOCTL_PROBE_BULK_BUFFER, B::Output, PROBE_BULK_BUFFER_SIZE, N::Required, STATUS_UNSUCCESSFUL,
     kBufferFirst, STATUS_SUCCESS},
    {IOCTL_SET_PACKET_CONFIG, B::Input, sizeof(PacketConfig), N::Required, STATUS_UNSUCCESSFUL, kBindingFirst,
     STATUS_UNSUCCESSFUL},
    {IOCTL_GET_TX_ENABLE, B::Output, 1, N::Required, STATUS_UNSUCCESSFUL, kBufferFirst, STATUS_SUCCESS},
    {IOCTL_SET_TX_ENABLE, B::Input, 1, N::Required, STATUS_UNSUCCESSFUL, kBufferFirst, STATUS_SUCCESS},
    {IOCTL_RESET_RINGS, B::Output, 1, N::Required, STATUS_UNSUCCESSFUL, kBufferFirst, STATUS_SUCCESS},
    {IOCTL_READ_STREAM_STATUS, B::Output, sizeof(StreamStatus), N::Required, STATUS_UNSUCCESSFUL,
     kBufferFirst, STATUS_SUCCESS},
    {IOCTL_SET_AUX_FLAG, B::Input, 1, N::Required, STATUS_UNSUCCESSFUL, kBufferFirst, STATUS_SUCCESS},
    {IOCTL_GET_LATCHED_FLAG, B::Output, 1, N::Required, STATUS_UNSUCCESSFUL, kBufferFirst, STATUS_SUCCESS},
    {IOCTL_SET_MULTICAST_ENABLE, B::Input, 1, N::Required, STATUS_UNSUCCESSFUL, kBufferFirst, STATUS_SUCCESS},
    {IOCTL_GET_MULTICAST_ENABLE, B::Output, 1, N::Required, STATUS_UNSUCCESSFUL, kBufferFirst,
     STATUS_SUCCESS},
    {IOCTL_GET_ADAPTER_PAUSED, B::Output, 1, N::Required, STATUS_UNSUCCESSFUL, kBufferFirst, STATUS_SUCCESS},
    {IOCTL_MAP_RX_RING, B::MappingOutput, sizeof(RingMapping), N::ReportedInReply, STATUS_UNSUCCESSFUL,
     kBufferFirst, STATUS_BUFFER_TOO_SMALL},
    {IOCTL_MAP_TX_RING, B::MappingOutput, sizeof(RingMapping), N::ReportedInReply, STATUS_UNSUCCESSFUL,
     kBufferFirst, STATUS_BUFFER_TOO_SMALL},
    {IOCTL_KICK_TX, B::None, 0, N::RequiredWithSendRing, STATUS_INVALID_DEVICE_STATE, kBufferFirst,
     STATUS_SUCCESS},
    {IOCTL_CLOSE_DEVICE, B::None, 0, N::Required, STATUS_UNSUCCESSFUL, kBufferFirst, STATUS_SUCCESS},
    // Any input length is accepted (only exactly 8 bytes register an event), so the code reads it itself.
    {IOCTL_REGISTER_RX_EVENT, B::None, 0, N::Required, STATUS_DEVICE_NOT_CONNECTED, kBindingFirst,
     STATUS_SUCCESS},
};

}  // namespace

const ControlCodeRule* FindControlCodeRule(std::uint32_t code) {
  for (const ControlCodeRule& rule : kRules) {
    if (rule.Code == code) return &rule;
  }
  return nullptr;
}

}  // namespace wendrix
