/*
 * Builds a small known network with the ip tool, queries the adapters once, and compares the list
 * with what was built: loopback, an interface that is up with two addresses and a gateway, one
 * left down, and a peer without addresses. It skips when the system refuses the namespace or the
 * veth pair. The process does not return to its former namespace afterwards.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <string>

#include "platform/Adapters.h"

// Runs in a network namespace of its own, which this test process enters: the
// adapters listed are those of the namespace, not of the machine.

namespace {

using platform::AdapterInfo;
using platform::AdapterType;
using platform::OperStatus;

// The pointer refers into list, which must outlive it; null means that no adapter has that name.
const AdapterInfo* Find(const platform::AdapterList& list, const std::string& name) {
  for (const auto& adapter : list.adapters) {
    if (adapter.name == name) return &adapter;
  }
  return nullptr;
}

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

TEST(AdaptersNamespace, FollowsTheCallersNetworkNamespace) {
  if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "network namespaces are refused here";
  ASSERT_TRUE(Shell("ip link set lo up"));
  if (!Shell("ip link add kv0 type veth peer name kv1")) GTEST_SKIP() << "veth interfaces are refused here";
  ASSERT_TRUE(Shell("ip addr add 10.77.0.2/24 dev kv0"));
  ASSERT_TRUE(Shell("ip addr add 10.77.0.3/24 dev kv0"));
  ASSERT_TRUE(Shell("ip link set kv0 up"));
  ASSERT_TRUE(Shell("ip link set kv1 up"));
  ASSERT_TRUE(Shell("ip route add default via 10.77.0.1 dev kv0"));
  ASSERT_TRUE(Shell("ip link add kd0 type veth peer name kd1"));
  // kd0 is never set up: its address must be listed although the link is down.
  ASSERT_TRUE(Shell("ip addr add 10.88.0.2/16 dev kd0"));

  const platform::AdapterList list = platform::QueryIpv4Adapters();
  ASSERT_EQ(list.error, 0u);
  // One lo plus two ends for each of the two veth pairs makes 5.
  EXPECT_EQ(list.adapters.size(), 5u) << "lo, kv0, kv1, kd0, kd1 and nothing of the machine";

  const AdapterInfo* loopback = Find(list, "{lo}");
  ASSERT_NE(loopback, nullptr);
  EXPECT_EQ(loopback->type, AdapterType::Loopback);
  ASSERT_EQ(loopback->unicast.size(), 1u);
  EXPECT_EQ(loopback->unicast[0].Text(), "127.0.0.1");
  EXPECT_EQ(loopback->unicast[0].prefixLength, 8);

  const AdapterInfo* wired = Find(list, "{kv0}");
  ASSERT_NE(wired, nullptr);
  EXPECT_EQ(wired->type, AdapterType::Ethernet);
  EXPECT_EQ(wired->status, OperStatus::Up);
  EXPECT_EQ(wired->friendlyName, "kv0");
  ASSERT_EQ(wired->unicast.size(), 2u);
  EXPECT_EQ(wired->unicast[0].Text(), "10.77.0.2");
  EXPECT_EQ(wired->unicast[1].Text(), "10.77.0.3");
  EXPECT_EQ(wired->unicast[0].prefixLength, 24);
  ASSERT_EQ(wired->gateways.size(), 1u);
  EXPECT_EQ(wired->gateways[0].Text(), "10.77.0.1");

  const AdapterInfo* down = Find(list, "{kd0}");
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->status, OperStatus::Down);
  ASSERT_EQ(down->unicast.size(), 1u);
  EXPECT_EQ(down->unicast[0].Text(), "10.88.0.2");
  EXPECT_EQ(down->unicast[0].prefixLength, 16);
  EXPECT_TRUE(down->gateways.empty());

  const AdapterInfo* peer = Find(list, "{kv1}");
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(peer->unicast.empty());
}

}  // namespace
