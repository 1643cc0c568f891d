/*
 * Checks the rule table that FindControlCodeRule searches: which check comes first for a code, how
 * large its output may be, and that other codes find nothing. The tests walk one list of codes and
 * need neither a loaded driver nor a device.
 */
#include <gtest/gtest.h>

#include "ControlCodeRules.h"
#include "WendrixIoctl.h"

namespace wendrix {
namespace {

// Both loops below cover just these codes, so a newly served code has to be added here to be
// tested.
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
    // Comparing two booleans checks both directions: the three codes must test the binding first,
    // and the others must not.
    EXPECT_EQ(rule->Order == CheckOrder::BindingFirst, bindingFirst) << std::hex << code;
  }
}

// An I/O layer sizes the caller's output buffer by the bound: it must still
// pass the code's own minimum.
TEST(ControlCodeRules, OutputBoundAdmitsTheMinimumOutput) {
  for (std::uint32_t code : kServedCodes) {
    const ControlCodeRule* rule = FindControlCodeRule(code);
    ASSERT_NE(rule, nullptr) << std::hex << code;
    if (rule->Buffer == RequestBuffer::Output || rule->Buffer == RequestBuffer::MappingOutput) {
      EXPECT_GE(rule->OutputBound, rule->MinimumSize) << std::hex << code;
    }
  }
  // Pins the exact bound, as the loop above would also accept a larger one.
  EXPECT_EQ(FindControlCodeRule(IOCTL_READ_STREAM_STATUS)->OutputBound, 1740u);
  EXPECT_EQ(FindControlCodeRule(IOCTL_SET_PACKET_CONFIG)->OutputBound, 68u) << "information 68";
  EXPECT_EQ(FindControlCodeRule(IOCTL_CLOSE_DEVICE)->OutputBound, 0u);
}

TEST(ControlCodeRules, UnservedCodesHaveNoRule) {
  // The last value differs from a served code in its lowest bit alone, so the lookup has to
  // compare the whole code.
  for (std::uint32_t code : {0x12E044u, 0x12E014u, 0u, 0xFFFFFFFFu, IOCTL_OPEN_DEVICE | 1u}) {
    EXPECT_EQ(FindControlCodeRule(code), nullptr) << std::hex << code;
  }
}

}  // namespace
}  // namespace wendrix
