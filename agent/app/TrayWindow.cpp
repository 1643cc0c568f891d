/*
 * Runs the agent's tray presence from the messages of one hidden window. Create makes the window
 * and then the icon; the window's callback hands messages to TrayWndProc, which shows the menu,
 * asks guiThreads for a configuration window or begins the exit. Exit deals with the configuration
 * threads first and destroys the window last, and the destroy message takes the icon away.
 */
#include "TrayWindow.h"

#include <vector>

#include "AgentWindowInterface.h"
#include "Logger.h"

namespace kemvo {

namespace {

// Built on first use and kept for the life of the program, so the returned reference stays valid.
const std::vector<platform::MenuItem>& TrayMenu() {
  static const std::vector<platform::MenuItem> items = {
      {ID_TRAY_CONFIGURE, "Configure"}, {0, ""}, {ID_TRAY_EXIT, "Exit"}};
  return items;
}

// A command message carries the id in the low 16 bits of wParam and other data above: 0x10005
// gives 5.
std::uint32_t LowWord(std::uint64_t value) { return static_cast<std::uint32_t>(value & 0xFFFF); }

}  // namespace

TrayWindow::TrayWindow(GuiThreads& threads) : guiThreads(threads) {}

bool TrayWindow::Create(const std::string& className) {
  window = platform::MessageWindow::Create(
      className, AGENT_WINDOW_TITLE,
      [this](std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
        // The callback holds this object's address, so the object must stay in place while the
        // window exists.
        return TrayWndProc(message, wParam, lParam);
      });
  if (!window) return false;
  // The icon names the window by its handle, which the OS layer gives once creation has returned.
  AddIcon();
  return true;
}

int TrayWindow::RunMessageLoop() { return window ? window->RunLoop() : 0; }

void TrayWindow::AddIcon() {
  KEMVO_LOG(LOG_INFO, "Initializing System Tray Icon...");
  trayIconData.window = window->NativeHandle();
  trayIconData.id = TRAY_ICON_ID;
  trayIconData.callbackMessage = WM_TRAYICON;
  trayIconData.iconResource = IDI_AGENT_ICON;
  trayIconData.tip = AGENT_WINDOW_TITLE;
  // A failure is only logged, and the agent runs on without an icon. The flag keeps the destroy
  // handler from removing an icon that was never added.
  iconAdded = platform::AddNotificationIcon(trayIconData);
  if (iconAdded) {
    KEMVO_LOG(LOG_INFO, "System Tray Icon successfully added.");
  } else {
    KEMVO_LOG(LOG_ERROR, "Failed to add System Tray Icon.");
  }
}

std::optional<std::int64_t> TrayWindow::TrayWndProc(std::uint32_t message, std::uint64_t wParam,
                                                    std::int64_t lParam) {
  switch (message) {
    case platform::MESSAGE_CREATE:
      return 0;
    case platform::MESSAGE_DESTROY:
      KEMVO_LOG(LOG_INFO, "Window destroyed. Removing Tray Icon and posting quit message.");
      if (iconAdded) platform::RemoveNotificationIcon(trayIconData);
      iconAdded = false;
      return 0;
    case platform::MESSAGE_COMMAND:
      if (LowWord(wParam) == ID_TRAY_CONFIGURE) {
        OpenConfiguration("Tray Menu: 'Configure' selected. Spawning GUI Thread.");
      } else if (LowWord(wParam) == ID_TRAY_EXIT) {
        Exit();
      }
      return 0;
    case WM_TRAYICON:
      // Messages can arrive while Create has not yet assigned window, and the menu needs its
      // handle.
      if (lParam == MOUSE_RBUTTONUP && window) {
        platform::ShowNotificationMenu(window->NativeHandle(), TrayMenu());
      } else if (lParam == MOUSE_LBUTTONDBLCLK) {
        OpenConfiguration("Tray Icon Double-Clicked. Spawning GUI Thread.");
      }
      return 0;
    default:
      return std::nullopt;
  }
}

void TrayWindow::OpenConfiguration(const char* logLine) {
  KEMVO_LOG(LOG_INFO, logLine);
  guiThreads.Spawn();
}

void TrayWindow::Exit() {
  KEMVO_LOG(LOG_INFO, "Tray Menu: 'Exit' selected. Sending DestroyWindow command.");
  // From here no configuration window thread starts, and a running one ends at
  // its next look at the flag, also before it has made its window.
  guiThreads.BeginShutdown();
  // Searched only after the shutdown has begun, so that no new thread can make a window behind
  // this search.
  if (const auto gui = platform::FindWindowByClass(GUI_WINDOW_CLASS))
    platform::PostWindowMessage(*gui, WM_GUI_CLOSE, 0, 0);
  // This wait runs inside the window procedure, so the tray handles no further clicks until it
  // ends.
  if (!guiThreads.ShutDown(GUI_CLOSE_BOUND)) {
    KEMVO_LOG(LOG_WARN, "Configuration window did not close within 5 s; exiting without waiting for it.");
  }
  if (window) window->Destroy();
}

}  // namespace kemvo
