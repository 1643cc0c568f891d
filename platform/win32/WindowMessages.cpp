/*
 * Opens a Win32 window whose messages go to a caller's handler, and finds, posts to or raises
 * windows through 64-bit handle values. Creating the window already runs Procedure, which ties the
 * object to its window before the handler sees anything. RunLoop and PumpOne then dispatch queued
 * messages into Procedure; they must run on the thread that created the window, since a Win32
 * queue belongs to one thread. WM_NCDESTROY clears window_, which ends the loop and turns a later
 * Destroy into a no-op.
 */
#include "platform/WindowMessages.h"

#include <windows.h>

#include "Win32Text.h"

namespace platform {
namespace {

HWND ToWindow(std::uint64_t window) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)); }

class Win32MessageWindow final : public MessageWindow {
 public:
  Win32MessageWindow(std::wstring className, Handler handler)
      : className_(std::move(className)), handler_(std::move(handler)) {}

  ~Win32MessageWindow() override {
    // The window goes first, because Windows does not unregister a class that still has one.
    // DestroyWindow sends its last messages before it returns, so the handler still runs here.
    Destroy();
    UnregisterClassW(className_.c_str(), GetModuleHandleW(nullptr));
  }

  bool Make(const std::wstring& title) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &Win32MessageWindow::Procedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = className_.c_str();
    // A name this process has registered already is accepted, so two windows can share a class;
    // the user data of each window leads Procedure to its own object.
    if (RegisterClassW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    window_ = CreateWindowExW(0, className_.c_str(), title.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr,
                              GetModuleHandleW(nullptr), this);
    return window_ != nullptr;
  }

  std::uint64_t NativeHandle() const override { return reinterpret_cast<std::uintptr_t>(window_); }

  int RunLoop() override {
    MSG message{};
    // A handler that destroys the window during dispatch leaves window_ null, so the loop ends
    // with 0 and needs no WM_QUIT.
    while (window_ != nullptr) {
      const BOOL got = GetMessageW(&message, nullptr, 0, 0);
      if (got == 0) return static_cast<int>(message.wParam);  // WM_QUIT and its exit code
      if (got < 0) break;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    return 0;
  }

  bool PumpOne(std::uint32_t timeoutMs) override {
    MSG message{};
    // The queue is checked before the wait, since MsgWaitForMultipleObjects does not wake for
    // messages that an earlier peek has already seen.
    if (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs, QS_ALLINPUT) != WAIT_OBJECT_0) return false;
      // A sent message also wakes the wait, but the peek delivers it itself and returns nothing,
      // so false can come before timeoutMs has passed.
      if (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) return false;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
    return true;
  }

  void Destroy() override {
    if (window_ != nullptr) DestroyWindow(window_);
  }

 private:
  // The messages before WM_CREATE (WM_NCCREATE, WM_NCCALCSIZE, ...) get the
  // default handling, so that the handler sees MESSAGE_CREATE first and a
  // handler that answers 0 to what it does not know cannot fail the creation.
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      auto* creating = static_cast<Win32MessageWindow*>(create->lpCreateParams);
      // Set here because CreateWindowExW has not returned yet, so NativeHandle is valid while the
      // handler deals with WM_CREATE.
      creating->window_ = window;
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creating));
    }
    auto* self = reinterpret_cast<Win32MessageWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr || (!self->created_ && message != WM_CREATE))
      return DefWindowProcW(window, message, wParam, lParam);
    self->created_ = true;
    if (message == WM_NCDESTROY) {
      // Cleared before the handler gets this last message, so it sees NativeHandle as 0.
      self->window_ = nullptr;
      SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    }
    const std::optional<std::int64_t> answer =
        self->handler_(message, static_cast<std::uint64_t>(wParam), static_cast<std::int64_t>(lParam));
    // An answer of 0 is still an answer and suppresses the default handling; only an empty
    // optional asks for it.
    return answer ? static_cast<LRESULT>(*answer) : DefWindowProcW(window, message, wParam, lParam);
  }

  std::wstring className_;
  Handler handler_;
  HWND window_ = nullptr;
  bool created_ = false;  // WM_CREATE has come: the handler sees every message from then on
};

}  // namespace

std::optional<WindowTarget> FindWindowByClass(std::string_view className) {
  HWND window = FindWindowW(Wide(className).c_str(), nullptr);
  if (window == nullptr) return std::nullopt;
  WindowTarget target;
  target.window = reinterpret_cast<std::uintptr_t>(window);
  return target;
}

bool PostWindowMessage(const WindowTarget& target, std::uint32_t message, std::uint64_t wParam,
                       std::int64_t lParam) {
  // True means the message was queued, not that the window has handled it.
  return PostMessageW(ToWindow(target.window), message, static_cast<WPARAM>(wParam),
                      static_cast<LPARAM>(lParam)) != FALSE;
}

bool BringWindowToFront(const WindowTarget& target) {
  return SetForegroundWindow(ToWindow(target.window)) != FALSE;
}

std::unique_ptr<MessageWindow> MessageWindow::Create(std::string_view className, std::string_view title,
                                                     Handler handler) {
  auto window = std::make_unique<Win32MessageWindow>(Wide(className), std::move(handler));
  if (!window->Make(Wide(title))) return nullptr;
  return window;
}

}  // namespace platform
