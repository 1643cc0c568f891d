/*
 * Checks the addresses and the device name that NetworkManager reports, against real veth links,
 * routes and host names set up inside the private network that ManagerFixture requires. Each test
 * changes the network or the host name first and asks afterwards. The address list and the
 * resolving are static calls, while the configured address and the device name come from the
 * fixture's manager.
 */
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ManagerFixture.h"

namespace {

using kemvo::testing::Shell;
using kemvo::testing::VethPair;

class InterfaceAddresses : public ManagerFixture {};

TEST_F(InterfaceAddresses, WiredListHoldsEthernetAdaptersThatAreUp) {
  EXPECT_TRUE(NetworkManager::ListWiredInterfaceIps().empty()) << "loopback is not wired";
  VethPair up("kvwired0", "10.80.0.1", "kvwired1", "10.80.0.2");
  VethPair down("kvdown0", "10.81.0.1", "kvdown1", "10.81.0.2");
  ASSERT_TRUE(up.Ok() && down.Ok());
  // A second address on an adapter that is already listed: the result has to hold three entries
  // for two adapters.
  ASSERT_TRUE(Shell("ip addr add 10.80.1.1/24 dev kvwired0"));
  // Both ends down: the peer's loss of carrier alone reaches its state only later.
  ASSERT_TRUE(Shell("ip link set kvdown0 down"));
  ASSERT_TRUE(Shell("ip link set kvdown1 down"));

  const auto listed = NetworkManager::ListWiredInterfaceIps();
  // The order between adapters is left open, so the full content is compared sorted, and the order
  // within kvwired0 is checked on the untouched list.
  auto sorted = listed;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"10.80.0.1", "10.80.0.2", "10.80.1.1"}));
  const auto first = std::find(listed.begin(), listed.end(), "10.80.0.1");
  const auto second = std::find(listed.begin(), listed.end(), "10.80.1.1");
  EXPECT_EQ(second - first, 1) << "one adapter's addresses in its own order";
}

TEST_F(InterfaceAddresses, ResolveKeepsAChosenAddressAndProbesTheRouteOtherwise) {
  EXPECT_EQ(NetworkManager::ResolveInterfaceIp("192.0.2.77"), "192.0.2.77")
      << "not checked against the machine";
  EXPECT_EQ(NetworkManager::ResolveInterfaceIp(""), "127.0.0.1") << "no route at all";
  VethPair veth("kvroute0", "10.82.0.1", "kvroute1", "10.82.0.2");
  ASSERT_TRUE(veth.Ok());
  ASSERT_TRUE(Shell("ip route add default via 10.82.0.2 dev kvroute0"));
  EXPECT_EQ(NetworkManager::ResolveInterfaceIp("0.0.0.0"), "10.82.0.1");
  EXPECT_EQ(NetworkManager::ResolveInterfaceIp(""), "10.82.0.1");
  SetConfig([](AppConfig& cfg) { SetTextField(cfg.InterfaceIP, "0.0.0.0"); });
  EXPECT_EQ(manager->GetInterfaceIp(), "10.82.0.1");
}

TEST_F(InterfaceAddresses, DeviceNameIsTheHostNameWithinFifteenCharacters) {
  // A host name of this process's own, so the machine's stays untouched.
  if (::unshare(CLONE_NEWUTS) != 0) GTEST_SKIP() << "UTS namespaces are refused: " << std::strerror(errno);
  // Exactly 15 characters, the longest host name that is taken over.
  const std::string fifteen = "kemvo-studio-15";
  ASSERT_EQ(::sethostname(fifteen.data(), fifteen.size()), 0);
  manager->Start();
  EXPECT_EQ(manager->GetDeviceName(), fifteen);
  manager->Stop();

  const std::string sixteen = "kemvo-studio-016";
  // One character more is not cut to "kemvo-studio-01"; the fixed name replaces it. The host name
  // changes while the manager is stopped, so the second Start has to pick up the new one.
  ASSERT_EQ(::sethostname(sixteen.data(), sixteen.size()), 0);
  manager->Start();
  EXPECT_EQ(manager->GetDeviceName(), "Kemvo-Agent");
}

}  // namespace
