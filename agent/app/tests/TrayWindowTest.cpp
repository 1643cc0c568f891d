/*
 * Drives the tray window by calling its window procedure directly or by posting messages to its
 * loop, then judges it by the returned value, the new log lines and the number of configuration
 * bodies that ran. The bodies run on threads owned by GuiThreads, so a test waits for them, or
 * lets Exit do so, before it counts. Exit waits for those threads up to a bound, destroys the
 * window and ends the message loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "AgentLog.h"
#include "AgentWindowInterface.h"
#include "Logger.h"
#include "ScopedTestRoot.h"
#include "TestFiles.h"
#include "TrayWindow.h"

namespace kemvo {
namespace {

using testing::CountOf;
using testing::LogMessages;

const std::string CONFIGURE_LINE = "INFO Tray Menu: 'Configure' selected. Spawning GUI Thread.";
const std::string DOUBLE_CLICK_LINE = "INFO Tray Icon Double-Clicked. Spawning GUI Thread.";
const std::string EXIT_LINE = "INFO Tray Menu: 'Exit' selected. Sending DestroyWindow command.";
const std::string DESTROYED_LINE = "INFO Window destroyed. Removing Tray Icon and posting quit message.";

// The order of the fields matters: logPath needs folder, className needs root, the body run by gui
// counts in bodies, and tray refers to gui. Destruction runs in reverse, so tray goes before gui,
// and gui before the counter.
class TrayWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A log left open by an earlier program (Windows keeps an open file) is not this test's.
    std::filesystem::remove(logPath);
    Logger::GetInstance().Init(logPath, Logger::kDefaultMaxSize);
    ASSERT_TRUE(tray.Create(className));
  }
  // Closes the log while folder still exists, as the fixture's fields are destroyed after
  // TearDown.
  void TearDown() override { Logger::GetInstance().Close(); }

  // Returns the messages logged since the previous call and moves the mark to the end. After
  // creation has logged two lines, the first call returns both and sets seen to 2, and the next
  // starts at index 2. The log must not shrink between calls, or the start would lie past its end.
  std::vector<std::string> NewLogLines() {
    auto lines = LogMessages(logPath);
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end());
    seen = lines.size();
    return fresh;
  }

  platform::testing::ScopedTestRoot root;
  platform::testing::TempFolder folder;
  const std::string logPath = folder.File("KemvoAgent.log");
  const std::string className = root.UniqueName(AGENT_WINDOW_CLASS);
  std::atomic<int> bodies{0};
  GuiThreads gui{[this](const std::atomic<bool>&) { ++bodies; }};
  TrayWindow tray{gui};
  std::size_t seen = 0;
};

TEST_F(TrayWindowTest, CreationAddsTheIcon) {
  const auto lines = NewLogLines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "INFO Initializing System Tray Icon...");
  // The Linux icon is a stand-in that the shell always takes; Wine may refuse it.
  EXPECT_TRUE(lines[1] == "INFO System Tray Icon successfully added." ||
              lines[1] == "ERROR Failed to add System Tray Icon.")
      << lines[1];
  EXPECT_TRUE(platform::FindWindowByClass(className));
}

TEST_F(TrayWindowTest, MessageTable) {
  // Drops the creation lines, so that the first case sees just its own.
  NewLogLines();
  struct Case {
    const char* name;
    std::uint32_t message;
    std::uint64_t wParam;
    std::int64_t lParam;
    // Empty when the tray leaves the message unhandled, which differs from handling it with result
    // 0: an unknown command still gives 0.
    std::optional<std::int64_t> result;
    std::vector<std::string> lines;
    int spawned;
  };
  const Case cases[] = {
      {"Configure", platform::MESSAGE_COMMAND, ID_TRAY_CONFIGURE, 0, 0, {CONFIGURE_LINE}, 1},
      // Only the low word names the command (a menu sets the high word to 0, an accelerator to 1).
      {"Configure, high word set",
       platform::MESSAGE_COMMAND,
       0x10000 | ID_TRAY_CONFIGURE,
       0,
       0,
       {CONFIGURE_LINE},
       1},
      {"unknown command", platform::MESSAGE_COMMAND, 1004, 0, 0, {}, 0},
      {"command 1003 in the high word only",
       platform::MESSAGE_COMMAND,
       std::uint64_t{ID_TRAY_CONFIGURE} << 16,
       0,
       0,
       {},
       0},
      {"double click", WM_TRAYICON, 0, MOUSE_LBUTTONDBLCLK, 0, {DOUBLE_CLICK_LINE}, 1},
      // The whole lParam is the mouse message.
      {"double click with high bits", WM_TRAYICON, 0, 0x10000 | MOUSE_LBUTTONDBLCLK, 0, {}, 0},
      {"left button up", WM_TRAYICON, 0, 0x0202, 0, {}, 0},
      {"right click shows the menu, silently", WM_TRAYICON, 0, MOUSE_RBUTTONUP, 0, {}, 0},
      {"another message", platform::MESSAGE_USER + 7, 1, 2, std::nullopt, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // A real menu would wait for a click.
    if (c.lParam == MOUSE_RBUTTONUP) continue;
#endif
    // The counter runs on through the whole table, so each case is measured by its difference.
    const int before = bodies.load();
    EXPECT_EQ(tray.TrayWndProc(c.message, c.wParam, c.lParam), c.result);
    // The body runs on another thread; without this wait the count could be read before it was
    // raised.
    ASSERT_TRUE(gui.WaitForThreads(std::chrono::seconds(5)));
    EXPECT_EQ(bodies.load() - before, c.spawned);
    EXPECT_EQ(NewLogLines(), c.lines);
  }
}

TEST_F(TrayWindowTest, ExitDestroysTheWindowOnceAndASecondExitIsHarmless) {
  NewLogLines();
  EXPECT_EQ(tray.TrayWndProc(platform::MESSAGE_COMMAND, ID_TRAY_EXIT, 0), 0);
  EXPECT_EQ(NewLogLines(), (std::vector<std::string>{EXIT_LINE, DESTROYED_LINE}));
  EXPECT_FALSE(platform::FindWindowByClass(className));
  // The quit message was posted during Exit, so the loop returns at once instead of blocking.
  EXPECT_EQ(tray.RunMessageLoop(), 0);

  EXPECT_EQ(tray.TrayWndProc(platform::MESSAGE_COMMAND, ID_TRAY_EXIT, 0), 0);
  EXPECT_EQ(NewLogLines(), (std::vector<std::string>{EXIT_LINE}));
  // After Exit no configuration window starts.
  EXPECT_EQ(tray.TrayWndProc(platform::MESSAGE_COMMAND, ID_TRAY_CONFIGURE, 0), 0);
  // The line is logged before it is known whether a thread may start, so it appears here although
  // no body runs.
  EXPECT_EQ(NewLogLines(), (std::vector<std::string>{CONFIGURE_LINE}));
  EXPECT_EQ(bodies.load(), 0);
}

TEST_F(TrayWindowTest, PostedCommandsArriveThroughTheMessageLoop) {
  NewLogLines();
  const auto target = platform::FindWindowByClass(className);
  ASSERT_TRUE(target);
  ASSERT_TRUE(platform::PostWindowMessage(*target, platform::MESSAGE_COMMAND, ID_TRAY_CONFIGURE, 0));
  ASSERT_TRUE(platform::PostWindowMessage(*target, platform::MESSAGE_COMMAND, 4711, 0));
  // Exit has to be posted last, because it ends the loop. The unknown 4711 before it leaves no
  // trace in the log.
  ASSERT_TRUE(platform::PostWindowMessage(*target, platform::MESSAGE_COMMAND, ID_TRAY_EXIT, 0));
  EXPECT_EQ(tray.RunMessageLoop(), 0);
  EXPECT_EQ(NewLogLines(), (std::vector<std::string>{CONFIGURE_LINE, EXIT_LINE, DESTROYED_LINE}));
  // Needs no wait of its own, since Exit has already waited for the configuration thread.
  EXPECT_EQ(bodies.load(), 1);
}

// A configuration window that stays blocked (in a write to a manager that does
// not read) holds Exit up for the bound, not for ever.
TEST_F(TrayWindowTest, ExitWaitsForAStuckConfigurationWindowOnlyUpToItsBound) {
  // Declared before stuckGui because its thread reads the flag by reference. The body ignores the
  // flag it is passed, so only release can end it.
  std::atomic<bool> release{false};
  GuiThreads stuckGui([&](const std::atomic<bool>&) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  TrayWindow stuckTray(stuckGui);
  ASSERT_TRUE(stuckTray.Create(root.UniqueName("KemvoAgentStuckClass")));
  stuckTray.TrayWndProc(platform::MESSAGE_COMMAND, ID_TRAY_CONFIGURE, 0);
  NewLogLines();

  const auto start = std::chrono::steady_clock::now();
  stuckTray.TrayWndProc(platform::MESSAGE_COMMAND, ID_TRAY_EXIT, 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The margins allow for timer rounding below and a slow machine above. With the 5 s that the log
  // line names, waits from 4.95 s to just under 10 s pass.
  EXPECT_GE(waited, GUI_CLOSE_BOUND - std::chrono::milliseconds(50));
  EXPECT_LT(waited, GUI_CLOSE_BOUND + std::chrono::seconds(5));
  const auto lines = NewLogLines();
  EXPECT_EQ(
      CountOf(lines, "WARN Configuration window did not close within 5 s; exiting without waiting for it."),
      1);
  EXPECT_EQ(lines.back(), DESTROYED_LINE);
  // The body must be let go and finished before the test returns, as it still reads release.
  release.store(true);
  EXPECT_TRUE(stuckGui.WaitForThreads(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kemvo
