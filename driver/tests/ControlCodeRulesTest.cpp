#include <gtest/gtest.h>

#include "ControlCodeRules.h"
#include "WendrixIoctl.h"

namespace wendrix {
namespace {

constexpr std::uint32_t kServedCodes[] = {
    IOCTL_OPEN_DEVICE,          IOCTL_QUERY_OID_VALUE,
    IOCTL_QUERY_BINDING,        IOCTL_BIND_WAIT,
    IOCTL_SET_OID_VALUE,        IOCTL_WAIT_STATUS_INDICATION,
    IOCTL_PROBE_BULK_BUFFER,    IOCTL_SET_PACKET_CONFIG,
    IOCTL_GET_TX_ENABLE,        IOCTL_SET_TX_ENABLE,
    IOCTL_RESET_RINGS,          IOCTL_READ_STREAM_STATUS,
    IOCTL_SET_AUX_FLAG,         IOCTL_GET_LATCHED_FLAG,
    IOCTL_SET_MULTICAST_ENABLE, IOCTL_GET_MULTICAST_ENABLE,
    IOCTL_GET_ADAPTER_PAUSED,   IOCTL_MAP_RX_RING,
    IOCTL_MAP_TX_RING,          IOCTL_KICK_TX,
    IOCTL_CLOSE_DEVICE,         IOCTL_REGISTER_RX_EVENT,
};

TEST(ControlCodeRules, OnlyOpenPacketConfigAndEventTestTheBindingFirst) {
  for (std::uint32_t code : kServedCodes) {
    const ControlCodeRule* rule = FindControlCodeRule(code);
    ASSERT_NE(rule, nullptr) << std::hex << code;
    const bool bindingFirst =
        code == IOCTL_OPEN_DEVICE || code == IOCTL_SET_PACKET_CONFIG || code == IOCTL_REGISTER_RX_EVENT;
    EXPECT_EQ(rule->Order == CheckOrder::BindingFirst, bindingFirst) << std::hex << code;
  }
}

TEST(ControlCodeRules, UnservedCodesHaveNoRule) {
  for (std::uint32_t code : {0x12E044u, 0x12E014u, 0u, 0xFFFFFFFFu, IOCTL_OPEN_DEVICE | 1u}) {
    EXPECT_EQ(FindControlCodeRule(code), nullptr) << std::hex << code;
  }
}

}  // namespace
}  // namespace wendrix
