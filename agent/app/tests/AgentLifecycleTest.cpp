// The agent's start-up and shutdown, run in this process with a network manager
// of the test's own and the service-start command caught.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "AgentLog.h"
#include "AgentWindowInterface.h"
#include "Agent_Main.h"
#include "Logger.h"
#include "NetworkManager.h"
#include "ScopedTestRoot.h"
#include "ServiceStart.h"
#include "SingleInstance.h"
#include "TestFiles.h"
#include "TrayWindow.h"
#ifndef _WIN32
#include "PrivateNetwork.h"
#endif

namespace kemvo {
namespace {

using namespace std::chrono_literals;
using testing::CountOf;
using testing::IndexOf;
using testing::LogMessages;

class AgentLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    // The network manager listens on the control port.
    KEMVO_REQUIRE_PRIVATE_NETWORK();
#endif
    options.logName = folder.File("KemvoAgent.log");
    // A log left open by an earlier program (Windows keeps an open file) is not this test's.
    std::filesystem::remove(options.logName);
    options.instanceName = root.UniqueName(AGENT_INSTANCE_MUTEX);
    options.windowClass = root.UniqueName(AGENT_WINDOW_CLASS);
    manager = std::make_unique<NetworkManager>();
    options.networkManager = manager.get();
    options.runCommand = [this](const std::string& command) {
      commands.push_back(command);
      logAtCommand = LogMessages(options.logName);
      InstanceClaim next = ClaimSingleInstance(options.instanceName);
      instanceFreeAtCommand = !next.anotherAgent;
      ReleaseSingleInstance(next);
      return false;  // a failing service start changes nothing
    };
  }

  // An agent that found another one leaves its log open; the next test opens its own.
  void TearDown() override { Logger::GetInstance().Close(); }

  // Runs the agent on a thread of its own, as its main thread.
  std::future<int> StartAgent() {
    return std::async(std::launch::async, [this] { return RunAgent(options); });
  }

  // The agent's window, once it exists.
  std::optional<platform::WindowTarget> AgentWindow() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto window = platform::FindWindowByClass(options.windowClass)) return window;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Opens the configuration window from the menu and waits (bounded) until its thread set started.
  static bool ConfigurationThreadStarts(const platform::WindowTarget& window,
                                        const std::atomic<bool>& started) {
    if (!Post(window, ID_TRAY_CONFIGURE)) return false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!started.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return started.load();
  }

  static bool Post(const platform::WindowTarget& window, std::uint32_t command) {
    return platform::PostWindowMessage(window, platform::MESSAGE_COMMAND, command, 0);
  }

  platform::testing::ScopedTestRoot root;
  platform::testing::TempFolder folder;
  std::unique_ptr<NetworkManager> manager;
  AgentOptions options;
  std::vector<std::string> commands;
  std::vector<std::string> logAtCommand;
  bool instanceFreeAtCommand = false;
};

TEST_F(AgentLifecycle, ASecondAgentLogsTwoLinesAndExitsAtOnce) {
  InstanceClaim first = ClaimSingleInstance(options.instanceName);
  ASSERT_FALSE(first.anotherAgent);

  EXPECT_EQ(RunAgent(options), ANOTHER_AGENT_EXIT_CODE);
  EXPECT_EQ(LogMessages(options.logName),
            (std::vector<std::string>{
                "INFO === Kemvo Agent Application Started ===",
                "WARN Another instance of Agent is already running. Exiting to prevent duplicates."}));
  EXPECT_FALSE(manager->IsRunning());
  EXPECT_FALSE(platform::FindWindowByClass(options.windowClass));
  EXPECT_TRUE(commands.empty());
  // The first agent still holds the name.
  EXPECT_TRUE(ClaimSingleInstance(options.instanceName).anotherAgent);
  ReleaseSingleInstance(first);
}

TEST_F(AgentLifecycle, ExitStopsEverythingInOrderAndStartsTheServiceLast) {
  auto agent = StartAgent();
  const auto window = AgentWindow();
  ASSERT_TRUE(window);
  EXPECT_TRUE(manager->IsRunning());
  EXPECT_TRUE(ClaimSingleInstance(options.instanceName).anotherAgent);
  // The second Exit finds the window gone.
  EXPECT_TRUE(Post(*window, ID_TRAY_EXIT));
  Post(*window, ID_TRAY_EXIT);
  ASSERT_EQ(agent.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(agent.get(), 0);

  const auto log = LogMessages(options.logName);
  const std::vector<std::string> order = {
      "INFO === Kemvo Agent Application Started ===",
      "INFO Single instance check passed.",
      "INFO Initializing NetworkManager services...",
      "INFO NetworkManager starting...",
      "INFO Initializing System Tray Icon...",
      "INFO Entering main application message loop.",
      "INFO Tray Menu: 'Exit' selected. Sending DestroyWindow command.",
      "INFO Window destroyed. Removing Tray Icon and posting quit message.",
      "INFO Main application message loop exited.",
      "INFO Stopping NetworkManager services...",
      "INFO NetworkManager stopping...",
      "INFO NetworkManager stopped completely.",
      "INFO === Kemvo Agent Application Stopped ===",
  };
  std::size_t previous = 0;
  for (const std::string& line : order) {
    const std::size_t at = IndexOf(log, line);
    ASSERT_LT(at, log.size()) << "missing: " << line;
    EXPECT_GE(at, previous) << "out of order: " << line;
    previous = at;
  }
  EXPECT_EQ(log.back(), order.back());
  EXPECT_EQ(CountOf(log, "INFO NetworkManager stopping..."), 1);
  EXPECT_EQ(CountOf(log, "INFO Tray Menu: 'Exit' selected. Sending DestroyWindow command."), 1);
  EXPECT_FALSE(manager->IsRunning());

  // The service start came last: once, after the last log line, with the name free.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], ServiceStartCommand());
  EXPECT_EQ(logAtCommand, log);
  EXPECT_TRUE(instanceFreeAtCommand);
  // The log was closed before it.
  KEMVO_LOG(LOG_INFO, "after the agent");
  EXPECT_EQ(LogMessages(options.logName), log);
}

// A "Configure" whose thread has not made its window when Exit comes: the
// thread sees the shutdown flag and is done before the network manager stops.
TEST_F(AgentLifecycle, AConfigurationThreadIsDoneBeforeTheManagerStops) {
  std::atomic<bool> started{false};
  std::atomic<bool> runningAtFlag{false};
  std::atomic<bool> runningAtEnd{false};
  options.guiThreadMain = [&](const std::atomic<bool>& shuttingDown) {
    started.store(true);
    while (!shuttingDown.load()) std::this_thread::sleep_for(1ms);
    runningAtFlag.store(manager->IsRunning());
    std::this_thread::sleep_for(300ms);  // tearing down what it had made
    runningAtEnd.store(manager->IsRunning());
  };
  auto agent = StartAgent();
  const auto window = AgentWindow();
  ASSERT_TRUE(window);
  ASSERT_TRUE(ConfigurationThreadStarts(*window, started));
  ASSERT_TRUE(Post(*window, ID_TRAY_EXIT));
  ASSERT_EQ(agent.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(agent.get(), 0);
  EXPECT_TRUE(runningAtFlag.load());
  EXPECT_TRUE(runningAtEnd.load());
  const auto log = LogMessages(options.logName);
  EXPECT_EQ(CountOf(log, "INFO Tray Menu: 'Configure' selected. Spawning GUI Thread."), 1);
  EXPECT_EQ(log.back(), "INFO === Kemvo Agent Application Stopped ===");
}

// A configuration thread stuck where the flag does not reach it (a write to a
// manager that does not read): Exit and the exit sequence wait for it
// GUI_CLOSE_BOUND in all, not that long each.
TEST_F(AgentLifecycle, AStuckConfigurationThreadDelaysTheExitByTheBoundOnce) {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
  options.guiThreadMain = [&](const std::atomic<bool>&) {
    started.store(true);
    while (!release.load()) std::this_thread::sleep_for(1ms);
    ended.store(true);
  };
  auto agent = StartAgent();
  const auto window = AgentWindow();
  ASSERT_TRUE(window);
  ASSERT_TRUE(ConfigurationThreadStarts(*window, started));

  const auto exitPosted = std::chrono::steady_clock::now();
  ASSERT_TRUE(Post(*window, ID_TRAY_EXIT));
  const bool exited = agent.wait_for(30s) == std::future_status::ready;
  const auto waited = std::chrono::steady_clock::now() - exitPosted;
  release.store(true);
  while (!ended.load()) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(exited);
  EXPECT_EQ(agent.get(), 0);
  EXPECT_GE(waited, GUI_CLOSE_BOUND - 50ms);
  EXPECT_LT(waited, GUI_CLOSE_BOUND + 2s);
  EXPECT_EQ(LogMessages(options.logName).back(), "INFO === Kemvo Agent Application Stopped ===");
}

}  // namespace
}  // namespace kemvo
