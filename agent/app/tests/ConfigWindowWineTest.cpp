// The Windows build's configuration window under Wine on a virtual display:
// it opens, draws frames through Direct3D 11, stays one window when asked
// again, hides by its close box and closes on WM_GUI_CLOSE.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "AgentWindowInterface.h"
#include "ConfigWindow.h"
#include "FakePanelServices.h"

namespace kemvo {
namespace {

using namespace std::chrono_literals;

template <typename Condition>
bool WaitFor(const Condition& condition, std::chrono::milliseconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ConfigWindowWine, OpensDrawsAndClosesOneWindow) {
  testing::FakePanelServices services;
  SetTextField(services.live.McastBase, "239.1.2.10");
  services.inputs = {{"239.1.1.0", 3}};
  std::atomic<int> frames{0};
  std::atomic<int> width{0};
  ConfigWindowOptions options;
  options.services = &services;
  options.frameDrawn = [&](int w, int) {
    width.store(w);
    ++frames;
  };
  std::atomic<bool> shuttingDown{false};
  std::thread owner([&] { GuiThreadMain(shuttingDown, options); });

  ASSERT_TRUE(WaitFor([&] { return frames.load() >= 3; })) << "no frame was drawn (Direct3D under Wine)";
  // The client area of the 650 wide window, within its borders.
  EXPECT_GT(width.load(), GUI_WINDOW_WIDTH - 20);
  EXPECT_LE(width.load(), GUI_WINDOW_WIDTH);
  EXPECT_EQ(GuiWindowsMade(), 1);
  const HWND hwnd = FindWindowA(GUI_WINDOW_CLASS, nullptr);
  ASSERT_NE(hwnd, nullptr);

  // A second request only raises the window.
  std::thread([&] { GuiThreadMain(shuttingDown, options); }).join();
  EXPECT_EQ(GuiWindowsMade(), 1);

  // The close box hides it; frames stop while it is hidden.
  PostMessageA(hwnd, WM_CLOSE, 0, 0);
  ASSERT_TRUE(WaitFor([] { return !IsGuiShown(); }));
  EXPECT_TRUE(IsGuiRunning());
  std::thread([&] { GuiThreadMain(shuttingDown, options); }).join();
  ASSERT_TRUE(WaitFor([] { return IsGuiShown(); }));
  const int before = frames.load();
  ASSERT_TRUE(WaitFor([&] { return frames.load() > before; }));

  // "Exit" sends WM_GUI_CLOSE and waits for it.
  SendMessageA(hwnd, WM_GUI_CLOSE, 0, 0);
  owner.join();
  EXPECT_FALSE(IsGuiRunning());
  EXPECT_EQ(FindWindowA(GUI_WINDOW_CLASS, nullptr), nullptr);
}

}  // namespace
}  // namespace kemvo
