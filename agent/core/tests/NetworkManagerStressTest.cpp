#include <algorithm>
#include <chrono>
#include <thread>

#include "ManagerFixture.h"

namespace {

using kemvo::testing::FakeManager;
using kemvo::testing::JoinedGroups;
using kemvo::testing::VethPair;
using namespace std::chrono_literals;

class NetworkManagerStress : public ManagerFixture {};

TEST_F(NetworkManagerStress, ConcurrentUpdatesLoseNothing) {
  const int start = manager->GetConfig().BufferSize;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load()) {
      const AppConfig cfg = manager->GetConfig();
      ASSERT_GE(cfg.BufferSize, start);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        manager->UpdateConfig([](AppConfig& cfg) {
          ++cfg.BufferSize;
          return true;
        });
      }
    });
  }
  for (auto& writer : writers) writer.join();
  reading = false;
  reader.join();
  EXPECT_EQ(manager->GetConfig().BufferSize, start + 1000);
  EXPECT_EQ(LoadSettings().BufferSize, start + 1000) << "the last save holds the last stored value";
}

TEST_F(NetworkManagerStress, ConcurrentUpdatesLeaveTheGroupsOfTheLastOne) {
  VethPair veth("kvstress0", "10.83.0.1", "kvstress1", "10.83.0.2");
  ASSERT_TRUE(veth.Ok());
  SetConfig([](AppConfig& cfg) {
    SetTextField(cfg.InterfaceIP, "10.83.0.1");
    SetTextField(cfg.NetRole, "owned");
    SetTextField(cfg.Owner, "10.9.9.9");
  });
  manager->Start();
  std::vector<std::thread> writers;
  for (const char* base : {"239.70.1.0", "239.71.1.0"}) {
    writers.emplace_back([&, base] {
      for (int i = 0; i < 40; ++i) {
        SetConfig([&](AppConfig& cfg) {
          SetTextField(cfg.McastBase, base);
          cfg.InputChannels = i % 2 ? 16 : 8;
        });
      }
    });
  }
  for (auto& writer : writers) writer.join();
  const AppConfig last = manager->GetConfig();
  EXPECT_EQ(manager->GetActiveMcastBase(), last.McastBase);
  const std::string prefix = std::string(last.McastBase).substr(0, 9);  // "239.7x.1."
  std::vector<std::string> expected = {prefix + "20"};
  if (last.InputChannels == 16) expected.push_back(prefix + "21");
  std::vector<std::string> listed;
  for (const auto& state : manager->GetInputStreamStates()) listed.push_back(state.address);
  EXPECT_EQ(listed, expected);
  auto joined = JoinedGroups(veth.Name());
  std::erase(joined, "224.0.0.1");        // every interface's all-hosts group
  std::erase(joined, "239.255.255.255");  // the SAP listener's
  std::sort(joined.begin(), joined.end());
  EXPECT_EQ(joined, expected);
  EXPECT_STREQ(LoadSettings().McastBase, last.McastBase);
}

TEST_F(NetworkManagerStress, ConnectionsCommandsAndWindowTogether) {
  manager->Start();
  std::atomic<bool> go{true};
  std::vector<std::thread> peers;
  for (int p = 0; p < 4; ++p) {
    peers.emplace_back([&, p] {
      const std::string address = "127.0.0." + std::to_string(2 + p);
      while (go.load()) {
        auto client = Connect(address);
        if (!client) continue;
        client->SendLine(R"({"role":{"network_role":"owned","multicast_address_base":"239.69.1.0"}})");
        client->SendLine(p % 2 ? R"({"samplerate":"96k"})" : R"({"samplerate":"48k"})");
        client->SendLine(R"({"bufferStatusResponse":{"1":{"max":3,"min":1}}})");
        client->SendLine(R"({"streamrequest":"239.69.1.1"})");
        client->SendLine("__PING__ done");
        client->ReadLineStartingWith("__PONG__ done", 2s);
        if (p == 0) client->Reset();
      }
    });
  }
  std::thread window([&] {
    double now = 0;
    while (go.load()) {
      manager->UpdateConfig([](AppConfig& cfg) {
        cfg.DarkMode = !cfg.DarkMode;
        cfg.RemoteBufferSize = cfg.RemoteBufferSize == 48 ? 64 : 48;
        return true;
      });
      manager->RequestBufferStatus();
      manager->RecordBufferDrop(1, now += 0.6);
      manager->SendBufferStatusReset();
      manager->GetInputStreamStates();
      manager->HasActiveConnection();
    }
  });
  std::this_thread::sleep_for(3s);
  manager->Stop();
  go = false;
  for (auto& peer : peers) peer.join();
  window.join();
  EXPECT_FALSE(manager->HasActiveConnection());
}

// Enough managers that the status object goes out through the helper
// threads, while connections end and new ones come: helpers never write to a
// connection its own thread has closed.
TEST_F(NetworkManagerStress, BroadcastsWhileConnectionsComeAndGo) {
  manager->Start();
  std::atomic<bool> go{true};
  std::vector<std::thread> peers;
  for (int p = 0; p < 12; ++p) {
    peers.emplace_back([&, p] {
      const std::string address = "127.0.0." + std::to_string(2 + p);
      while (go.load()) {
        auto client = Connect(address);
        if (!client) continue;
        client->SendLine("__PING__ up");
        client->ReadLineStartingWith("__PONG__ up", 2s);
        if (p % 3 == 0) client->Reset();
      }
    });
  }
  std::thread window([&] {
    while (go.load()) {
      manager->UpdateConfig([](AppConfig& cfg) {
        cfg.DarkMode = !cfg.DarkMode;
        return true;
      });
    }
  });
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) manager->BroadcastModelInfo();
  manager->Stop();
  go = false;
  for (auto& peer : peers) peer.join();
  window.join();
  EXPECT_FALSE(manager->HasActiveConnection());
}

}  // namespace
