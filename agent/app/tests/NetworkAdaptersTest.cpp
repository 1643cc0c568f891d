/*
 * Checks which entries SelectAdapters keeps from a hand-made adapter list, what it calls them and
 * which address it takes. Two helpers build the entries, so these results do not depend on the
 * machine. The last test instead asks EnumerateAdapters about the adapters really present.
 */
#include <gtest/gtest.h>

#include "NetworkAdapters.h"

namespace kemvo {
namespace {

using platform::AdapterInfo;
using platform::AdapterType;
using platform::Ipv4Address;
using platform::OperStatus;

Ipv4Address Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  Ipv4Address address;
  address.octets = {a, b, c, d};
  address.prefixLength = 24;
  return address;
}

AdapterInfo Adapter(std::string friendlyName, AdapterType type, OperStatus status,
                    std::vector<Ipv4Address> unicast) {
  AdapterInfo info;
  // Built before friendlyName is moved from on the next line. The braces make the two names
  // differ, so a test that reads back "Ethernet" knows which of them was used.
  info.name = "{" + friendlyName + "}";
  info.friendlyName = std::move(friendlyName);
  info.type = type;
  info.status = status;
  info.unicast = std::move(unicast);
  return info;
}

TEST(NetworkAdapters, OnlyAdaptersThatAreUpWithAnAddressAndNotTheLoopback) {
  platform::AdapterList list;
  list.adapters = {
      Adapter("Loopback", AdapterType::Loopback, OperStatus::Up, {Address(127, 0, 0, 1)}),
      Adapter("Ethernet", AdapterType::Ethernet, OperStatus::Up, {Address(192, 168, 1, 20)}),
      Adapter("Cable out", AdapterType::Ethernet, OperStatus::Down, {Address(10, 0, 0, 1)}),
      Adapter("No address", AdapterType::Ethernet, OperStatus::Up, {}),
      Adapter("Wi-Fi", AdapterType::Wireless, OperStatus::Up, {Address(10, 1, 2, 3), Address(10, 1, 2, 4)}),
      Adapter("Dormant", AdapterType::Ethernet, OperStatus::Dormant, {Address(10, 9, 9, 9)}),
      Adapter("", AdapterType::Tunnel, OperStatus::Up, {Address(172, 16, 0, 5)}),
      Adapter("Lower layer down", AdapterType::Other, OperStatus::LowerLayerDown, {Address(10, 7, 7, 7)}),
  };
  const auto adapters = SelectAdapters(list);
  // Eight go in and three stay, in list order: the loopback, the three that are not Up and the one
  // without an address are left out.
  ASSERT_EQ(adapters.size(), 3u);
  EXPECT_EQ(adapters[0].name, "Ethernet");
  EXPECT_EQ(adapters[0].ip, "192.168.1.20");
  // Wireless is listed like any other; only its first address counts.
  EXPECT_EQ(adapters[1].name, "Wi-Fi");
  EXPECT_EQ(adapters[1].ip, "10.1.2.3");
  // An empty friendly name is replaced by this word, not by the adapter's other name, which the
  // helper made "{}".
  EXPECT_EQ(adapters[2].name, "Unknown");
  EXPECT_EQ(adapters[2].ip, "172.16.0.5");
}

TEST(NetworkAdapters, AFailedQueryListsNothing) {
  platform::AdapterList list;
  list.error = 8;  // not enough memory
  // This entry would be listed on its own merits, so the empty result can only come from the
  // error.
  list.adapters = {Adapter("Ethernet", AdapterType::Ethernet, OperStatus::Up, {Address(192, 168, 1, 20)})};
  EXPECT_TRUE(SelectAdapters(list).empty());
}

TEST(NetworkAdapters, TheLoopbackIsNeverListed) {
  for (const auto& adapter : EnumerateAdapters()) EXPECT_NE(adapter.ip.rfind("127.", 0), 0u) << adapter.name;
}

}  // namespace
}  // namespace kemvo
