/*
 * Adds and removes a taskbar icon and shows its popup menu. The shell knows an icon by window and
 * id, so removal needs the same pair as the add; clicks come back to that window as the callback
 * message.
 */
#include "platform/NotificationIcon.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cwchar>

#include "Win32Text.h"

namespace platform {
namespace {

HWND ToWindow(std::uint64_t window) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)); }

NOTIFYICONDATAW IconData(const NotificationIcon& icon) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = ToWindow(icon.window);
  data.uID = icon.id;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = icon.callbackMessage;
  data.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(icon.iconResource));
  const std::wstring tip = Wide(icon.tip);
  // The structure starts zeroed and one element is left out of the copy, so a tip that is too long
  // is cut but still ends in NUL.
  std::wcsncpy(data.szTip, tip.c_str(), sizeof data.szTip / sizeof data.szTip[0] - 1);
  return data;
}

}  // namespace

bool AddNotificationIcon(const NotificationIcon& icon) {
  NOTIFYICONDATAW data = IconData(icon);
  return Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
}

bool RemoveNotificationIcon(const NotificationIcon& icon) {
  NOTIFYICONDATAW data = IconData(icon);
  return Shell_NotifyIconW(NIM_DELETE, &data) != FALSE;
}

void ShowNotificationMenu(std::uint64_t window, const std::vector<MenuItem>& items) {
  POINT cursor{};
  GetCursorPos(&cursor);
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  for (const auto& item : items) {
    // Command 0 marks a separator, so it cannot serve as the command of a text item.
    if (item.command == 0) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, MF_STRING, item.command, Wide(item.text).c_str());
    }
  }
  // The menu closes when the user clicks elsewhere only while the window is in
  // the foreground.
  SetForegroundWindow(ToWindow(window));
  // Blocks until the menu closes. Without TPM_RETURNCMD the choice goes to the window as
  // WM_COMMAND, so the menu can be destroyed right after.
  TrackPopupMenu(menu, TPM_BOTTOMALIGN | TPM_LEFTALIGN | TPM_LEFTBUTTON, cursor.x, cursor.y, 0,
                 ToWindow(window), nullptr);
  DestroyMenu(menu);
}

}  // namespace platform
