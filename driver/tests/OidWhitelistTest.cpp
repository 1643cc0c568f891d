/*
 * Pins which OIDs may be set: three listed values pass, while zero, the packet filter and a value
 * two below the SSID one are refused.
 */
#include <gtest/gtest.h>

#include "OidWhitelist.h"

namespace wendrix {
namespace {

TEST(SetOidWhitelist, OnlyTheListedOidsMayBeSet) {
  EXPECT_TRUE(IsSettableOid(0x0D010102));   // OID_802_11_SSID
  EXPECT_TRUE(IsSettableOid(0x01010103));   // OID_802_3_MULTICAST_LIST
  EXPECT_TRUE(IsSettableOid(0x00010209));   // OID_GEN_INTERRUPT_MODERATION
  EXPECT_FALSE(IsSettableOid(0x0001010E));  // OID_GEN_CURRENT_PACKET_FILTER
  EXPECT_FALSE(IsSettableOid(0));
  EXPECT_FALSE(IsSettableOid(0x0D010100));
}

}  // namespace
}  // namespace wendrix
