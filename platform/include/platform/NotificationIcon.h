#pragma once

// The program's icon in the notification area and its menu. On Linux both are a
// headless stand-in: nothing is shown, and the menu's commands reach the hidden
// window as the messages a menu would send (WindowMessages.h).

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct NotificationIcon {
  std::uint64_t window = 0;           // the hidden window that gets its messages
  std::uint32_t id = 0;               // the icon's id within that window
  std::uint32_t callbackMessage = 0;  // sent to the window with the mouse message in lParam
  std::uint32_t iconResource = 0;     // icon group resource of the program
  std::string tip;                    // UTF-8; cut to the system's 127 characters
};

// Adds the icon; false when the shell refused it.
bool AddNotificationIcon(const NotificationIcon& icon);
bool RemoveNotificationIcon(const NotificationIcon& icon);

struct MenuItem {
  std::uint32_t command = 0;  // 0: a separator
  std::string text;           // UTF-8
};

// Shows a menu at the mouse cursor, its bottom edge there, owned by the window,
// which receives the chosen item as MESSAGE_COMMAND; returns when the menu
// closes. Linux: nothing to show.
void ShowNotificationMenu(std::uint64_t window, const std::vector<MenuItem>& items);

}  // namespace platform
