/*
 * Checks what must hold on whatever machine runs the test: adapter names in braces, prefixes of at
 * most 32 bits and no all-zero address. An adapter list without entries passes too. A fixed
 * address then covers the conversions to text and network order.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/Adapters.h"

namespace {

TEST(Adapters, QueryListsNamedAdaptersWithIpv4Addresses) {
  const platform::AdapterList list = platform::QueryIpv4Adapters();
  ASSERT_EQ(list.error, 0u);
  for (const auto& adapter : list.adapters) {
    SCOPED_TRACE(adapter.friendlyName);
    EXPECT_FALSE(adapter.name.empty());
    EXPECT_EQ(adapter.name.front(), '{');
    EXPECT_EQ(adapter.name.back(), '}');
    for (const auto& address : adapter.unicast) {
      EXPECT_LE(address.prefixLength, 32);
      EXPECT_NE(address.Text(), "0.0.0.0");
    }
  }
}

TEST(Adapters, AddressTextAndNetworkOrder) {
  platform::Ipv4Address address;
  address.octets = {192, 168, 1, 20};
  EXPECT_EQ(address.Text(), "192.168.1.20");
  const std::uint32_t networkOrder = address.NetworkOrder();
  unsigned char inMemory[4];
  // Comparing the bytes in memory, 192 first and 20 last, makes the check independent of the
  // host's byte order.
  std::memcpy(inMemory, &networkOrder, 4);
  EXPECT_EQ(inMemory[0], 192);
  EXPECT_EQ(inMemory[3], 20);
}

}  // namespace
