#include <algorithm>
#include <chrono>
#include <thread>

#include "FakeDevice.h"
#include "ManagerFixture.h"

namespace {

using kemvo::testing::FakeDevice;
using kemvo::testing::FakeManager;
using kemvo::testing::JoinedGroups;
using kemvo::testing::VethPair;
using namespace std::chrono_literals;

const char* const LOCAL_IF = "10.77.0.1";
const char* const PEER_IF = "10.77.0.2";

class ReceiveGroups : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    if (IsSkipped()) return;
    veth = std::make_unique<VethPair>("kvagent0", LOCAL_IF, "kvpeer0", PEER_IF);
    ASSERT_TRUE(veth->Ok()) << "could not create the veth pair";
    SetConfig([](AppConfig& cfg) { SetTextField(cfg.InterfaceIP, LOCAL_IF); });
    manager->Start();
    owner = ConnectGreeted("127.0.0.2");
    ASSERT_TRUE(owner);
  }

  void TearDown() override {
    owner.reset();
    ManagerFixture::TearDown();
    veth.reset();
  }

  void Own(const std::string& base, int channels) {
    SetConfig([&](AppConfig& cfg) {
      SetTextField(cfg.NetRole, "owned");
      SetTextField(cfg.Owner, "127.0.0.2");
      SetTextField(cfg.McastBase, base);
      cfg.InputChannels = channels;
    });
  }

  void Free() {
    SetConfig([](AppConfig& cfg) {
      SetTextField(cfg.NetRole, "free");
      SetTextField(cfg.Owner, "");
      SetTextField(cfg.McastBase, "");
    });
  }

  // The groups of the stream requests among the owner's lines, for one action.
  std::vector<std::string> Requests(const std::string& action) {
    std::vector<std::string> groups;
    const std::string prefix = R"({"streamrequest":{"action":")" + action + R"(","multicast_address":")";
    for (const auto& line : Drain(*owner)) {
      if (line.rfind(prefix, 0) == 0)
        groups.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 3));
    }
    return groups;
  }

  std::vector<std::string> Joined() {
    auto groups = JoinedGroups(veth->Name());
    std::erase(groups, "224.0.0.1");        // every interface's all-hosts group
    std::erase(groups, "239.255.255.255");  // the SAP listener's
    return groups;
  }

  std::vector<std::string> Listed() {
    std::vector<std::string> groups;
    for (const auto& state : manager->GetInputStreamStates()) groups.push_back(state.address);
    return groups;
  }

  int StatusOf(const std::string& group) {
    for (const auto& state : manager->GetInputStreamStates()) {
      if (state.address == group) return state.status;
    }
    return -1;
  }

  std::unique_ptr<VethPair> veth;
  std::unique_ptr<FakeManager> owner;
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(ReceiveGroups, JoinTable) {
  const struct {
    const char* base;
    int channels;
    std::vector<std::string> groups;  // in join order
    const char* activeBase;
  } cases[] = {
      {"239.69.1.0",
       64,
       {"239.69.1.20", "239.69.1.21", "239.69.1.22", "239.69.1.23", "239.69.1.24", "239.69.1.25",
        "239.69.1.26", "239.69.1.27"},
       "239.69.1.0"},
      {"239.69.1.250", 16, {"239.69.2.14", "239.69.2.15"}, "239.69.1.250"},
      {"239.69.1.0", 12, {"239.69.1.20"}, "239.69.1.0"},
      {"239.69.1.0", 7, {}, "239.69.1.0"},
      {"239.69.1.x", 64, {}, ""},  // a base that does not convert is never made active
      {"0.0.0.0", 16, {}, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + std::string(" / ") + std::to_string(c.channels));
    Own(c.base, c.channels);
    EXPECT_EQ(Requests("activate"), c.groups);
    EXPECT_EQ(Sorted(Joined()), Sorted(c.groups));
    EXPECT_EQ(Listed(), Sorted(c.groups));
    EXPECT_EQ(manager->GetActiveMcastBase(), c.activeBase);
    for (const auto& group : c.groups) EXPECT_EQ(StatusOf(group), STREAM_STATUS_INACTIVE) << group;

    Free();
    // The owner gave up the role itself: no stream request goes out for the groups left.
    EXPECT_TRUE(Requests("deactivate").empty());
    EXPECT_TRUE(Joined().empty());
    EXPECT_TRUE(manager->GetInputStreamStates().empty());
    EXPECT_EQ(manager->GetActiveMcastBase(), "");
  }
}

TEST_F(ReceiveGroups, RejoinLeavesFirstAndStopLeavesSilently) {
  Own("239.69.1.0", 16);
  EXPECT_EQ(Requests("activate"), (std::vector<std::string>{"239.69.1.20", "239.69.1.21"}));
  // More channels: every group is deactivated, then the new set activated.
  SetConfig([](AppConfig& cfg) { cfg.InputChannels = 24; });
  const auto lines = Drain(*owner);
  const std::vector<std::string> expected = {
      R"({"streamrequest":{"action":"deactivate","multicast_address":"239.69.1.20"}})",
      R"({"streamrequest":{"action":"deactivate","multicast_address":"239.69.1.21"}})",
      R"({"streamrequest":{"action":"activate","multicast_address":"239.69.1.20"}})",
      R"({"streamrequest":{"action":"activate","multicast_address":"239.69.1.21"}})",
      R"({"streamrequest":{"action":"activate","multicast_address":"239.69.1.22"}})",
  };
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), expected);
  EXPECT_EQ(Sorted(Joined()), (std::vector<std::string>{"239.69.1.20", "239.69.1.21", "239.69.1.22"}));

  manager->Stop();
  EXPECT_TRUE(Joined().empty());
  EXPECT_STREQ(LoadSettings().NetRole, "free");
}

TEST_F(ReceiveGroups, StatusFollowsPacketsAndAnnouncements) {
  Own("239.69.1.0", 8);
  const std::string group = "239.69.1.20";
  ASSERT_EQ(StatusOf(group), STREAM_STATUS_INACTIVE);
  FakeDevice device(PEER_IF);
  ASSERT_TRUE(device.Ok());
  // One datagram at a time: the monitor reads one per second and nothing may be left queued.
  for (int attempt = 0; attempt < 5 && StatusOf(group) != STREAM_STATUS_RTP_ONLY; ++attempt) {
    ASSERT_TRUE(device.SendRtp(group));
    const auto deadline = std::chrono::steady_clock::now() + 1500ms;
    while (StatusOf(group) != STREAM_STATUS_RTP_ONLY && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_EQ(StatusOf(group), STREAM_STATUS_RTP_ONLY);
  // Two monitor turns read what may still be queued, before the clock moves.
  std::this_thread::sleep_for(2200ms);

  manager->StampSapSeen(group);
  manager->StampSapSeen("239.69.1.99");  // not joined: nothing to stamp
  EXPECT_EQ(StatusOf(group), STREAM_STATUS_ACTIVE);
  AdvanceClock(2s);
  EXPECT_EQ(StatusOf(group), STREAM_STATUS_SAP_ONLY);
  AdvanceClock(42s);
  EXPECT_EQ(StatusOf(group), STREAM_STATUS_SAP_ONLY);
  AdvanceClock(1s);
  EXPECT_EQ(StatusOf(group), STREAM_STATUS_INACTIVE);
}

}  // namespace
