#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "AgentLauncher.h"
#include "AsioTavrelFakes.h"
#include "ScopedTestRoot.h"
#include "TestFiles.h"
#include "platform/Process.h"
#include "platform/SyncObjects.h"
#include "platform/WindowMessages.h"

namespace {

using asiotest::CapturedLog;

// The stand-in agent is built beside the test program.
std::filesystem::path FakeAgentPath() {
  const std::filesystem::path self = platform::ExecutablePath().value_or("");
#ifdef _WIN32
  return self.parent_path() / "fake_agent.exe";
#else
  return self.parent_path() / "fake_agent";
#endif
}

class AgentLauncherTest : public ::testing::Test {
 protected:
  AgentLauncherTest() {
    // Drops lines that an earlier test may have left in the shared log.
    CapturedLog::Take();
    // Unique names keep an agent that really runs on this machine, or another test, from being
    // found.
    names.instanceMutex = root.UniqueName("Local\\KemvoAgent_Instance");
    names.windowClass = root.UniqueName("KemvoAgentClass");
    // The copy takes the agent's program name and lies in the folder of the driver path that
    // Launcher hands out, which is where the launcher is expected to look.
    std::filesystem::copy_file(FakeAgentPath(), folder.File(names.programFile));
  }

  // The module callback captures the fixture, so the launcher must not outlive the test.
  AgentLauncher Launcher() {
    return AgentLauncher(
        &CapturedLog::Write, [this] { return std::optional(folder.File(DRIVER_FILE)); }, names);
  }

  // Starts counted so far, after waiting up to a few seconds for the first.
  std::size_t StartsAfterWaiting(bool expectOne) {
    const std::string marker = folder.File(names.programFile) + ".started";
    // A start that is expected may take up to 20 seconds, but the wait ends as soon as the marker
    // exists. When none is expected, the full second passes before the count is taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(expectOne ? 20 : 1);
    while (std::chrono::steady_clock::now() < deadline && !std::filesystem::exists(marker)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string lines = platform::testing::ReadBytes(marker);
    // One line in the marker stands for one start, so a second launch would show as 2.
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
  }

  static constexpr const char* DRIVER_FILE = "driver.module";
  platform::testing::ScopedTestRoot root;
  platform::testing::TempFolder folder;
  AgentNames names;
};

TEST_F(AgentLauncherTest, StartsTheAgentOnceWhenItIsAbsent) {
  Launcher().EnsureRunning();
  EXPECT_EQ(StartsAfterWaiting(true), 1u);
  const std::vector<std::string> expected = {
      "AsioTavrel: Agent not found. Attempting to launch...",
      "AsioTavrel: Launching Agent from: " + folder.File(names.programFile)};
  EXPECT_EQ(CapturedLog::Take(), expected);
}

TEST_F(AgentLauncherTest, StartsNothingWhenTheAgentRuns) {
  // The named mutex alone plays the running agent; the handle must stay open until the launcher
  // has looked.
  const platform::OwnedHandle agent(platform::CreateOrOpenMutex(names.instanceMutex, false).handle);
  Launcher().EnsureRunning();
  EXPECT_EQ(StartsAfterWaiting(false), 0u);
  EXPECT_EQ(CapturedLog::Take(), std::vector<std::string>{"AsioTavrel: Found active Agent instance."});
}

TEST_F(AgentLauncherTest, MissingAgentLogsTheStartFailure) {
  std::filesystem::remove(folder.File(names.programFile));
  Launcher().EnsureRunning();
  const std::vector<std::string> lines = CapturedLog::Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].starts_with("AsioTavrel: ERROR - ShellExecute failed. Error Code: ")) << lines[2];
  // The code is the text after the last space: a line ending in "Code: 2" gives 2. ShellExecute
  // reports failure with values of 32 or less.
  const int code = std::stoi(lines[2].substr(lines[2].rfind(' ') + 1));
  EXPECT_LE(code, 32);
}

TEST_F(AgentLauncherTest, UnknownModuleGivesUpWithItsLine) {
  AgentLauncher launcher(
      &CapturedLog::Write, [] { return std::optional<std::string>(); }, names);
  launcher.EnsureRunning();
  EXPECT_EQ(CapturedLog::Take().back(), "AsioTavrel: ERROR - Could not resolve DLL module handle.");
  // The log was emptied above, so the exact match shows that this path writes its own line only.
  launcher.OpenControlPanel();
  EXPECT_EQ(CapturedLog::Take(), std::vector<std::string>{"ASIO: Agent not running. Launching..."});
}

TEST_F(AgentLauncherTest, ControlPanelPostsTheConfigureCommandToTheAgentWindow) {
  // Declared before the window, so that it still exists if the handler is called while the window
  // is destroyed.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> received;
  const auto window = platform::MessageWindow::Create(
      names.windowClass, "", [&](std::uint32_t message, std::uint64_t wParam, std::int64_t) {
        // A window also receives messages of its own, so only commands are recorded.
        if (message == platform::MESSAGE_COMMAND) received.emplace_back(message, wParam);
        return std::optional<std::int64_t>(0);
      });
  ASSERT_NE(window, nullptr);
  Launcher().OpenControlPanel();
  // The command is posted, so it reaches the handler only when this thread pumps. The loop stops
  // at the first command and gives up after 100 rounds.
  for (int i = 0; i < 100 && received.empty(); ++i) window->PumpOne(50);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].second, ID_TRAY_CONFIGURE);
  EXPECT_EQ(CapturedLog::Take(),
            std::vector<std::string>{"ASIO: Found running Agent. Sending OPEN command."});
  // Finding the window must be enough; the agent may not be started as well.
  EXPECT_EQ(StartsAfterWaiting(false), 0u);
}

// Neither mutex nor window exists here, so the panel request falls back to a start, logged with
// one line instead of the two that EnsureRunning writes.
TEST_F(AgentLauncherTest, ControlPanelStartsTheAgentWhenNoWindowExists) {
  Launcher().OpenControlPanel();
  EXPECT_EQ(StartsAfterWaiting(true), 1u);
  EXPECT_EQ(CapturedLog::Take(), std::vector<std::string>{"ASIO: Agent not running. Launching..."});
}

}  // namespace
