#pragma once

// Messages to a program's hidden window, found by its window class: how one
// process asks another to act (the ASIO driver asks the agent to open its
// configuration window). On Windows these are real windows and posted messages;
// on Linux a window is a datagram socket named after its class in the user's
// private runtime folder, and a message is one datagram.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Message numbers as Windows numbers them.
inline constexpr std::uint32_t MESSAGE_CREATE = 0x0001;   // WM_CREATE
inline constexpr std::uint32_t MESSAGE_DESTROY = 0x0002;  // WM_DESTROY
inline constexpr std::uint32_t MESSAGE_COMMAND = 0x0111;  // WM_COMMAND
inline constexpr std::uint32_t MESSAGE_USER = 0x0400;     // WM_USER

// A window found by its class, in this or another process.
struct WindowTarget {
  std::uint64_t window = 0;  // Windows: the window handle
  std::string endpoint;      // Linux: the window's socket
};

// The first top-level window of the class; none when no such window exists.
std::optional<WindowTarget> FindWindowByClass(std::string_view className);
// Posts a message without waiting for it to be handled.
bool PostWindowMessage(const WindowTarget& target, std::uint32_t message, std::uint64_t wParam,
                       std::int64_t lParam);
// Brings the window to the foreground (Linux: there is nothing to raise).
bool BringWindowToFront(const WindowTarget& target);

// A hidden top-level window of a class, owned by the thread that creates it,
// whose messages go to a handler on that thread.
class MessageWindow {
 public:
  // The handler's answer; nothing passes the message to the default handling.
  using Handler = std::function<std::optional<std::int64_t>(std::uint32_t message, std::uint64_t wParam,
                                                            std::int64_t lParam)>;

  // Registers the class and creates the window; the handler sees
  // MESSAGE_CREATE first. Null when it cannot be made.
  static std::unique_ptr<MessageWindow> Create(std::string_view className, std::string_view title,
                                               Handler handler);
  virtual ~MessageWindow() = default;

  // The window handle on Windows (for the notification icon); 0 on Linux.
  virtual std::uint64_t NativeHandle() const = 0;
  // Handles the messages of the calling thread until the window is destroyed
  // (0) or, on Windows, until WM_QUIT arrives (its exit code).
  virtual int RunLoop() = 0;
  // Handles at most one message, waiting up to timeoutMs; false when none came.
  virtual bool PumpOne(std::uint32_t timeoutMs) = 0;
  // Destroys the window (its handler sees MESSAGE_DESTROY) and ends RunLoop.
  virtual void Destroy() = 0;
};

}  // namespace platform
