// kemvo-agent as a program in a network namespace of its own: it serves a
// remote manager, announces itself with SAP, refuses a second instance and
// ends on the posted "exit", starting the service last.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <optional>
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

extern char** environ;

namespace kemvo {
namespace {

using namespace std::chrono_literals;
using kemvo::testing::CapturedFrame;
using kemvo::testing::PacketCapture;
using kemvo::testing::VethPair;
using platform::testing::ChildProcess;
using testing::CountOf;
using testing::LogMessages;

// A wired link of the agent's; the capture sits on its bare peer end.
const char* const AGENT_LINK_ADDRESS = "10.77.0.5";
const char* const TAP = "kvagtp0";
constexpr int SAP_PORT = 9875;

// The agent's discovery announcement: SAP version 1 without flags, one word of authentication data.
bool IsDiscoveryFromAgent(const CapturedFrame& frame) {
  const auto payload = frame.UdpPayload();
  return frame.SourceAddress() == AGENT_LINK_ADDRESS && payload.size() > 8 && payload[0] == 0x20 &&
         payload[1] == 1;
}

// A program at a path of the test's, started as a real process.
class Program {
 public:
  explicit Program(std::string path) {
    char* argv[] = {path.data(), nullptr};
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  ~Program() {
    if (pid > 0 && !ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Started() const { return pid > 0; }
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid > 0 && !ended) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid = -1;
  bool ended = false;
};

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
    InstallAgentBesideFakeServiceHost();
  }
  void TearDown() override {
    root.reset();
    capture.reset();
    link.reset();
  }

  // The agent runs the service-start program found beside itself: here a stand-in
  // that notes its arguments and the log as it is when the agent runs it.
  void InstallAgentBesideFakeServiceHost() {
    std::filesystem::copy_file(platform::testing::ProgramBesideTest("kemvo-agent"), agentPath);
    const std::string script = folder.File("wendrix-host");
    platform::testing::WriteBytes(script, "#!/bin/sh\necho \"$@\" > '" + folder.File("args") + "'\ncp '" +
                                              logPath + "' '" + folder.File("log-at-start") + "'\nexit 3\n");
    ::chmod(script.c_str(), 0755);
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
  const std::string agentPath = folder.File("kemvo-agent");
  std::string logPath;
};

TEST_F(AgentProgram, ServesAManagerAnnouncesRefusesASecondInstanceAndEndsOnExit) {
  Program agent(agentPath);
  ASSERT_TRUE(agent.Started());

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

  Program second(agentPath);
  ASSERT_TRUE(second.Started());
  EXPECT_EQ(second.Wait(10s), 1);

  ASSERT_TRUE(WaitForAgentWindow());
  ChildProcess exitCommand("kemvo-tray-command", {"exit"});
  ASSERT_TRUE(exitCommand.started());
  EXPECT_EQ(exitCommand.Wait(10000), 0);
  EXPECT_EQ(agent.Wait(20s), 0);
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
  // The service start ran once the log was complete.
  EXPECT_EQ(platform::testing::ReadBytes(folder.File("args")), "--start\n");
  EXPECT_EQ(LogMessages(folder.File("log-at-start")), log);

  // The next agent finds the name free.
  Program next(agentPath);
  ASSERT_TRUE(next.Started());
  ASSERT_TRUE(ConnectManager());
  ASSERT_TRUE(WaitForAgentWindow());
  ChildProcess exitNext("kemvo-tray-command", {"exit"});
  EXPECT_EQ(exitNext.Wait(10000), 0);
  EXPECT_EQ(next.Wait(20s), 0);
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
