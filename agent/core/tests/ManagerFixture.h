#pragma once
// A NetworkManager of a test's own: a private network, its own settings root, a
// clock the test moves, and the SAP listener restart and stream deletion counted.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AppConfig.h"
#include "FakeManager.h"
#include "JsonLine.h"
#include "Logger.h"
#include "NetworkManager.h"
#include "PrivateNetwork.h"
#include "ScopedTestRoot.h"
#include "StatusObject.h"
#include "platform/Handle.h"
#include "platform/SyncObjects.h"

class ManagerFixture : public ::testing::Test {
 protected:
  struct Deletion {
    AppConfig oldConfig;
    std::string interfaceIp;
  };

  void SetUp() override {
    KEMVO_REQUIRE_PRIVATE_NETWORK();
    root = std::make_unique<platform::testing::ScopedTestRoot>();
    driverEvent.Reset(
        platform::CreateOrOpenEvent(CONFIG_CHANGED_EVENT_NAME, platform::EventReset::Auto, false).handle);
    // The stream-status clock stands still unless the test moves it.
    const auto clockBase = std::chrono::steady_clock::now();
    options.clock = [this, clockBase] { return clockBase + clockOffset.load(); };
    options.sap.restartListener = [this] { ++listenerRestarts; };
    options.sap.broadcastStreamDeletion = [this](const AppConfig& old, const std::string& ip) {
      std::lock_guard lock(deletionsMutex);
      deletions.push_back({old, ip});
    };
    // Set by a test before its first connection: connection threads start after it.
    options.greetingConfigRead = [this] {
      if (greetingConfigRead) greetingConfigRead();
    };
    options.connectionEnding = [this] {
      if (connectionEnding) connectionEnding();
    };
    AdjustOptions(options);
    manager = std::make_unique<NetworkManager>(options);
  }

  // A suite's own changes to the options before the manager is built.
  virtual void AdjustOptions(NetworkManager::Options&) {}

  void TearDown() override {
    manager.reset();
    driverEvent.Reset();
    root.reset();
  }

  // Connects a manager from localAddress once the server listens; nothing when it cannot.
  std::unique_ptr<kemvo::testing::FakeManager> Connect(const std::string& localAddress,
                                                       const std::string& server = "127.0.0.1") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      auto client = std::make_unique<kemvo::testing::FakeManager>(localAddress, server);
      if (client->Connected()) return client;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
  }

  // Connects and reads the greeting (status object, then the network buffer size).
  std::unique_ptr<kemvo::testing::FakeManager> ConnectGreeted(const std::string& localAddress,
                                                              const std::string& server = "127.0.0.1") {
    auto client = Connect(localAddress, server);
    if (!client) return nullptr;
    EXPECT_TRUE(client->ReadLineStartingWith("{\"modelid\""));
    EXPECT_TRUE(client->ReadLineStartingWith("{\"bufferAdjust\""));
    return client;
  }

  // Every line the agent sent to client before it answers a ping sent now.
  static std::vector<std::string> Drain(kemvo::testing::FakeManager& client) {
    static int sentinel = 0;
    const std::string pong = "__PONG__ sentinel " + std::to_string(++sentinel);
    client.SendLine("__PING__ sentinel " + std::to_string(sentinel));
    std::vector<std::string> lines;
    while (auto line = client.ReadLine()) {
      if (*line == pong) return lines;
      lines.push_back(*line);
    }
    ADD_FAILURE() << "no answer to the sentinel ping";
    return lines;
  }

  std::string StatusLine(const AppConfig& cfg) const {
    return SerializeJson(BuildStatusObject(cfg, manager->GetDeviceName()));
  }

  // The agent log written so far.
  static std::string LogText() {
    std::ifstream log(ResolveLogPath(Logger::kDefaultName), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(log), {});
  }

  // How often part stands in text, counted without overlap (log lines in LogText()).
  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
  }

  bool TakeDriverSignal() {
    return platform::WaitForObject(driverEvent.Get(), 0) == platform::WaitStatus::Signaled;
  }

  void SetConfig(const std::function<void(AppConfig&)>& edit) {
    manager->UpdateConfig([&](AppConfig& cfg) {
      edit(cfg);
      return true;
    });
  }

  std::vector<Deletion> TakeDeletions() {
    std::lock_guard lock(deletionsMutex);
    return std::exchange(deletions, {});
  }

  void AdvanceClock(std::chrono::milliseconds by) { clockOffset.store(clockOffset.load() + by); }

  std::unique_ptr<platform::testing::ScopedTestRoot> root;
  platform::OwnedHandle driverEvent;
  std::atomic<std::chrono::steady_clock::duration> clockOffset{std::chrono::steady_clock::duration::zero()};
  std::atomic<int> listenerRestarts{0};
  std::mutex deletionsMutex;
  std::vector<Deletion> deletions;
  std::function<void()> greetingConfigRead;
  std::function<void()> connectionEnding;
  NetworkManager::Options options;
  std::unique_ptr<NetworkManager> manager;
};
