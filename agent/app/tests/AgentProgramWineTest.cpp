// Kemvo_Agent.exe as a program: it starts with its hidden window, a second one
// exits at once, and the posted Exit ends it.
#include <gtest/gtest.h>

#include <thread>

#include "AgentLog.h"
#include "AgentWindowInterface.h"
#include "ChildProcess.h"
#include "Logger.h"
#include "ScopedTestRoot.h"
#include "platform/WindowMessages.h"

namespace kemvo {
namespace {

using namespace std::chrono_literals;
using platform::testing::ChildProcess;
using testing::CountOf;
using testing::LogMessages;

bool WaitForAgentWindow() {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (platform::FindWindowByClass(AGENT_WINDOW_CLASS)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(AgentProgram, StartsRefusesASecondInstanceAndEndsOnThePostedExit) {
  platform::testing::ScopedTestRoot root;
  // The agent logs into the all-users Documents folder; what this run adds is read from there.
  const std::string logPath = ResolveLogPath(Logger::kDefaultName);
  const std::size_t before = LogMessages(logPath).size();

  ChildProcess agent("Kemvo_Agent", {});
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(WaitForAgentWindow()) << "no window of class KemvoAgentClass";

  ChildProcess second("Kemvo_Agent", {});
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(30000), 1);

  ChildProcess exitCommand("kemvo-tray-command", {"exit"});
  ASSERT_TRUE(exitCommand.started());
  EXPECT_EQ(exitCommand.Wait(30000), 0);
  EXPECT_EQ(agent.Wait(60000), 0);
  EXPECT_FALSE(platform::FindWindowByClass(AGENT_WINDOW_CLASS));

  auto log = LogMessages(logPath);
  ASSERT_GT(log.size(), before);
  log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(CountOf(log, "INFO === Kemvo Agent Application Started ==="), 2);
  EXPECT_EQ(CountOf(log, "WARN Another instance of Agent is already running. Exiting to prevent duplicates."),
            1);
  EXPECT_EQ(CountOf(log, "INFO Tray Menu: 'Exit' selected. Sending DestroyWindow command."), 1);
  EXPECT_EQ(log.back(), "INFO === Kemvo Agent Application Stopped ===");
}

}  // namespace
}  // namespace kemvo
