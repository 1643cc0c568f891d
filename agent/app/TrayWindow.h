#pragma once
// The agent's hidden top-level window and its icon in the notification area:
// the icon's menu ("Configure", "Exit"), the command that other programs post
// to open the configuration window, and the agent's only way to end.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "GuiThreads.h"
#include "platform/NotificationIcon.h"
#include "platform/WindowMessages.h"

namespace kemvo {

// How long "Exit" waits for the configuration window to close before it ends
// the agent all the same: that window may be stuck writing to a manager.
inline constexpr std::chrono::milliseconds GUI_CLOSE_BOUND{5000};

class TrayWindow {
 public:
  explicit TrayWindow(GuiThreads& guiThreads);
  TrayWindow(const TrayWindow&) = delete;
  TrayWindow& operator=(const TrayWindow&) = delete;

  // Creates the hidden window of the class and adds the icon. False when the
  // window cannot be made (the agent then runs without icon and window).
  bool Create(const std::string& className);
  // Runs the calling thread's messages until the window is destroyed; the exit
  // code of the loop.
  int RunMessageLoop();

  // The window procedure: each message's action, and its result (none: the
  // default handling).
  std::optional<std::int64_t> TrayWndProc(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);

 private:
  void AddIcon();
  void OpenConfiguration(const char* logLine);
  void Exit();

  GuiThreads& guiThreads;
  platform::NotificationIcon trayIconData;
  bool iconAdded = false;
  // Last: its destruction destroys the window, whose procedure uses the members above.
  std::unique_ptr<platform::MessageWindow> window;
};

}  // namespace kemvo
