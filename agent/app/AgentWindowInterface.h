#pragma once
// How other programs reach a running agent: its hidden window's class and the
// messages that window and the configuration window take. Part of the system's
// interface (the ASIO driver's control panel posts ID_TRAY_CONFIGURE).

#include <cstdint>

#include "platform/WindowMessages.h"

namespace kemvo {

inline constexpr const char* AGENT_WINDOW_CLASS = "KemvoAgentClass";
inline constexpr const char* AGENT_WINDOW_TITLE = "Kemvo Agent";
// The configuration window's class; "Exit" finds the window by it.
inline constexpr const char* GUI_WINDOW_CLASS = "KemvoAgentGUI_v1";

inline constexpr std::uint32_t TRAY_ICON_ID = 1001;
inline constexpr std::uint32_t WM_TRAYICON = platform::MESSAGE_USER + 1;
inline constexpr std::uint32_t ID_TRAY_EXIT = 1002;
inline constexpr std::uint32_t ID_TRAY_CONFIGURE = 1003;
inline constexpr std::uint32_t WM_GUI_CLOSE = platform::MESSAGE_USER + 101;
inline constexpr std::uint32_t IDI_AGENT_ICON = 102;

// Mouse messages that the icon reports in the lParam of WM_TRAYICON.
inline constexpr std::int64_t MOUSE_LBUTTONDBLCLK = 0x0203;
inline constexpr std::int64_t MOUSE_RBUTTONUP = 0x0205;

}  // namespace kemvo
