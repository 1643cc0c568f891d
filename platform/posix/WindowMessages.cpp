#include "platform/WindowMessages.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/StandInPaths.h"

// A window is a datagram socket "<class>-<pid>-<n>" in the windows folder of the
// user's private runtime folder (0700: only the user's own processes reach it).
// A message is one datagram of the record below.

namespace platform {
namespace {

struct WindowDatagram {
  std::uint32_t message;
  std::uint32_t reserved;
  std::uint64_t wParam;
  std::int64_t lParam;
};
static_assert(sizeof(WindowDatagram) == 24);
static_assert(offsetof(WindowDatagram, wParam) == 8);
static_assert(offsetof(WindowDatagram, lParam) == 16);

std::string WindowsFolder() {
  const std::string runtime = RuntimeFolder();
  if (runtime.empty()) return {};
  const std::string folder = runtime + "/windows";
  return MakePrivateFolders(folder) ? folder : std::string();
}

// Letters (folded to lower case: class names ignore case, as on Windows),
// digits and "_" stand for themselves; every other byte is %XX, so a class name
// cannot reach outside the folder or run into the "-" that follows.
std::string EncodeClass(std::string_view className) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : className) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 'A' && byte <= 'Z') {
      encoded += static_cast<char>(byte - 'A' + 'a');
    } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '_') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xF];
    }
  }
  return encoded;
}

bool ToAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether a window still listens at the socket; a socket left by a process that
// ended refuses the connection.
bool Listening(const std::string& path) {
  sockaddr_un address{};
  if (!ToAddress(path, address)) return false;
  const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool listening = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return listening;
}

class SocketWindow final : public MessageWindow {
 public:
  explicit SocketWindow(Handler handler) : handler_(std::move(handler)) {}
  ~SocketWindow() override { Destroy(); }

  bool Make(std::string_view className) {
    static std::atomic<unsigned> counter{0};
    const std::string folder = WindowsFolder();
    if (folder.empty()) return false;
    path_ = folder + "/" + EncodeClass(className) + "-" + std::to_string(::getpid()) + "-" +
            std::to_string(counter.fetch_add(1));
    sockaddr_un address{};
    if (!ToAddress(path_, address)) return false;
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) return false;
    ::unlink(path_.c_str());
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(socket_);
      socket_ = -1;
      return false;
    }
    ::chmod(path_.c_str(), 0600);
    handler_(MESSAGE_CREATE, 0, 0);
    return true;
  }

  std::uint64_t NativeHandle() const override { return 0; }

  int RunLoop() override {
    while (socket_ >= 0) PumpOne(1000);
    return 0;
  }

  bool PumpOne(std::uint32_t timeoutMs) override {
    if (socket_ < 0) return false;
    pollfd ready{socket_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeoutMs)) <= 0) return false;
    WindowDatagram datagram{};
    const ssize_t got = ::recv(socket_, &datagram, sizeof datagram, MSG_DONTWAIT);
    // Anything but a whole record is no message.
    if (got != static_cast<ssize_t>(sizeof datagram)) return false;
    handler_(datagram.message, datagram.wParam, datagram.lParam);
    return true;
  }

  void Destroy() override {
    if (socket_ < 0) return;
    handler_(MESSAGE_DESTROY, 0, 0);
    ::close(socket_);
    socket_ = -1;
    ::unlink(path_.c_str());
  }

 private:
  Handler handler_;
  std::string path_;
  int socket_ = -1;
};

}  // namespace

std::optional<WindowTarget> FindWindowByClass(std::string_view className) {
  const std::string folder = WindowsFolder();
  if (folder.empty()) return std::nullopt;
  const std::string prefix = EncodeClass(className) + "-";
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) return std::nullopt;
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(directory)) {
    if (std::string_view(entry->d_name).starts_with(prefix))
      candidates.push_back(folder + "/" + entry->d_name);
  }
  ::closedir(directory);
  for (const auto& path : candidates) {
    if (Listening(path)) return WindowTarget{0, path};
  }
  return std::nullopt;
}

bool PostWindowMessage(const WindowTarget& target, std::uint32_t message, std::uint64_t wParam,
                       std::int64_t lParam) {
  sockaddr_un address{};
  if (!ToAddress(target.endpoint, address)) return false;
  const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sender < 0) return false;
  const WindowDatagram datagram{message, 0, wParam, lParam};
  const bool sent =
      ::sendto(sender, &datagram, sizeof datagram, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address),
               sizeof address) == static_cast<ssize_t>(sizeof datagram);
  ::close(sender);
  return sent;
}

bool BringWindowToFront(const WindowTarget& target) { return !target.endpoint.empty(); }

std::unique_ptr<MessageWindow> MessageWindow::Create(std::string_view className, std::string_view,
                                                     Handler handler) {
  auto window = std::make_unique<SocketWindow>(std::move(handler));
  if (!window->Make(className)) return nullptr;
  return window;
}

}  // namespace platform
