// kemvo-agent as a program in a network namespace of its own: it serves a
// remote manager, refuses a second instance and ends on the posted "exit".
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "AgentLog.h"
#include "AgentWindowInterface.h"
#include "ChildProcess.h"
#include "FakeManager.h"
#include "NetworkManager.h"
#include "PacketCapture.h"
#include "PrivateNetwork.h"
#include "ScopedTestRoot.h"
#include "TestFiles.h"

namespace kemvo {
namespace {

using namespace std::chrono_literals;
using kemvo::testing::CapturedFrame;
using kemvo::testing::PacketCapture;
using kemvo::testing::VethPair;
using platform::testing::ChildProcess;

// A wired link of the agent's; the capture sits on its bare peer end.
const char* const AGENT_LINK_ADDRESS = "10.77.0.5";
const char* const TAP = "kvagtp0";
constexpr int SAP_PORT = 9875;

// The agent's discovery announcement: SAP version 1, no flags but the version, one word of authentication
// data.
bool IsDiscoveryFromAgent(const CapturedFrame& frame) {
  const auto payload = frame.UdpPayload();
  return frame.SourceAddress() == AGENT_LINK_ADDRESS && payload.size() > 8 && payload[0] == 0x20 &&
         payload[1] == 1;
}
using testing::CountOf;
using testing::LogMessages;

// Stands in for the service start: notes its arguments and the log as it is
// when the agent runs it.
void WriteFakeServiceHost(const std::string& folder, const std::string& logPath) {
  const std::string script = folder + "/wendrix-host";
  platform::testing::WriteBytes(script,
                                "#!/bin/sh\n"
                                "echo \"$@\" > '" +
                                    folder +
                                    "/args'\n"
                                    "cp '" +
                                    logPath + "' '" + folder +
                                    "/log-at-start'\n"
                                    "exit 3\n");
  ::chmod(script.c_str(), 0755);
}

class AgentProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    KEMVO_REQUIRE_PRIVATE_NETWORK();
    link = std::make_unique<VethPair>("kvagt0", AGENT_LINK_ADDRESS, TAP, "");
    ASSERT_TRUE(link->Ok()) << "could not create the link";
    // A link reports itself up a moment after it is set up; the agent announces on the links it finds.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (NetworkManager::ListWiredInterfaceIps().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(NetworkManager::ListWiredInterfaceIps().empty()) << "the link did not come up";
    capture = std::make_unique<PacketCapture>(std::vector<std::string>{TAP}, SAP_PORT);
    ASSERT_TRUE(capture->Ok()) << "could not capture on the link";
    root = std::make_unique<platform::testing::ScopedTestRoot>();
    logPath = std::string(std::getenv("KEMVO_ROOT")) + "/documents/KemvoAgent.log";
    WriteFakeServiceHost(folder.File(""), logPath);
    const char* path = std::getenv("PATH");
    savedPath = path ? path : "";
    ::setenv("PATH", (folder.File("") + ":" + savedPath).c_str(), 1);
  }
  void TearDown() override {
    if (!savedPath.empty()) ::setenv("PATH", savedPath.c_str(), 1);
    root.reset();
    capture.reset();
    link.reset();
  }

  std::unique_ptr<kemvo::testing::FakeManager> ConnectManager() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto client = std::make_unique<kemvo::testing::FakeManager>("127.0.0.2");
      if (client->Connected()) return client;
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }

  // Exit is posted to the window, which the agent makes after its network manager has started.
  static bool WaitForAgentWindow() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (platform::FindWindowByClass(AGENT_WINDOW_CLASS)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<VethPair> link;
  std::unique_ptr<PacketCapture> capture;
  std::unique_ptr<platform::testing::ScopedTestRoot> root;
  platform::testing::TempFolder folder;
  std::string logPath;
  std::string savedPath;
};

TEST_F(AgentProgram, ServesAManagerAnnouncesRefusesASecondInstanceAndEndsOnExit) {
  ChildProcess agent("kemvo-agent", {});
  ASSERT_TRUE(agent.started());

  auto manager = ConnectManager();
  ASSERT_TRUE(manager) << "nothing listens on the control port";
  EXPECT_TRUE(manager->ReadLineStartingWith("{\"modelid\""));
  EXPECT_TRUE(manager->ReadLineStartingWith("{\"bufferAdjust\""));
  ASSERT_TRUE(manager->SendLine(R"({"samplerate":"96k"})"));
  const auto status = manager->ReadLineStartingWith("{\"modelid\"");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find(R"("dspsrate":"96k")"), std::string::npos) << *status;
  EXPECT_EQ(manager->ReadLine(), R"({"samplerate":{"status":"ok"}})");
  EXPECT_TRUE(capture->WaitFor(
      [](const std::vector<CapturedFrame>& frames) {
        return std::any_of(frames.begin(), frames.end(), IsDiscoveryFromAgent);
      },
      10s))
      << "no SAP announcement on the agent's link";

  ChildProcess second("kemvo-agent", {});
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(10000), 1);

  ASSERT_TRUE(WaitForAgentWindow());
  ChildProcess exitCommand("kemvo-tray-command", {"exit"});
  ASSERT_TRUE(exitCommand.started());
  EXPECT_EQ(exitCommand.Wait(10000), 0);
  EXPECT_EQ(agent.Wait(20000), 0);
  EXPECT_TRUE(manager->WaitClosed());

  const auto log = LogMessages(logPath);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(CountOf(log, "INFO === Kemvo Agent Application Started ==="), 2);
  EXPECT_EQ(CountOf(log, "WARN Another instance of Agent is already running. Exiting to prevent duplicates."),
            1);
  EXPECT_EQ(CountOf(log, "INFO Sample rate changed to: 96000"), 1);
  EXPECT_EQ(CountOf(log, "INFO Tray Menu: 'Exit' selected. Sending DestroyWindow command."), 1);
  EXPECT_EQ(CountOf(log, "INFO NetworkManager stopped completely."), 1);
  EXPECT_EQ(log.back(), "INFO === Kemvo Agent Application Stopped ===");
  // The service start ran after the log was complete.
  EXPECT_EQ(platform::testing::ReadBytes(folder.File("args")), "--start\n");
  EXPECT_EQ(LogMessages(folder.File("log-at-start")), log);
  // The next agent finds the name free.
  ChildProcess next("kemvo-agent", {});
  ASSERT_TRUE(next.started());
  ASSERT_TRUE(ConnectManager());
  ASSERT_TRUE(WaitForAgentWindow());
  ChildProcess exitNext("kemvo-tray-command", {"exit"});
  EXPECT_EQ(exitNext.Wait(10000), 0);
  EXPECT_EQ(next.Wait(20000), 0);
}

TEST_F(AgentProgram, TheToolSaysWhenNoAgentRuns) {
  ChildProcess exitCommand("kemvo-tray-command", {"exit"});
  ASSERT_TRUE(exitCommand.started());
  EXPECT_EQ(exitCommand.Wait(10000), 1);
  ChildProcess usage("kemvo-tray-command", {"restart"});
  ASSERT_TRUE(usage.started());
  EXPECT_EQ(usage.Wait(10000), 2);
}

}  // namespace
}  // namespace kemvo
