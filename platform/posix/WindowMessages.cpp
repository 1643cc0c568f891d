#include "platform/WindowMessages.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/StandInPaths.h"

// A window is a listening sequenced-packet socket "<class>-<pid>-<n>" in the
// windows folder of the user's private runtime folder (0700: only the user's
// own processes reach it). A message is one connection that carries one packet
// of the record below. Unread messages wait in the accept queue, which holds
// as many as net.core.somaxconn allows (4096 by default), as a Windows thread
// queue holds thousands; a datagram queue would refuse the eleventh.
// Anything but one whole record on a connection is no message.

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

// A connection to the window's socket, or -1: refused when no window listens
// there (a socket left by a process that ended) or its queue is full.
int Connect(const std::string& path) {
  sockaddr_un address{};
  if (!ToAddress(path, address)) return -1;
  const int connection = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (connection < 0) return -1;
  if (::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(connection);
    return -1;
  }
  return connection;
}

bool Listening(const std::string& path) {
  const int probe = Connect(path);
  if (probe < 0) return false;
  ::close(probe);
  return true;
}

// How long a window waits for the record of a connection it took: a sender
// writes it right after connecting.
constexpr int kRecordWaitMs = 200;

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
    socket_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_ < 0) return false;
    ::unlink(path_.c_str());
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(socket_, kBacklog) != 0) {
      ::close(socket_);
      socket_ = -1;
      ::unlink(path_.c_str());
      return false;
    }
    handler_(MESSAGE_CREATE, 0, 0);
    return true;
  }

  std::uint64_t NativeHandle() const override { return 0; }

  int RunLoop() override {
    while (socket_ >= 0) PumpOne(1000);
    return 0;
  }

  bool PumpOne(std::uint32_t timeoutMs) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (socket_ >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{socket_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
      WindowDatagram record{};
      if (!TakeRecord(record)) continue;  // a probe, or no whole record: no message
      handler_(record.message, record.wParam, record.lParam);
      return true;
    }
    return false;
  }

  void Destroy() override {
    if (socket_ < 0) return;
    handler_(MESSAGE_DESTROY, 0, 0);
    ::close(socket_);
    socket_ = -1;
    ::unlink(path_.c_str());
  }

 private:
  // Listening backlog asked for; the system cuts it to net.core.somaxconn.
  static constexpr int kBacklog = 65535;

  // Takes one waiting connection and reads its record: exactly one packet of
  // the record's size. False when there was none or it carried anything else.
  bool TakeRecord(WindowDatagram& record) {
    const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return false;
    pollfd sent{connection, POLLIN, 0};
    bool whole = false;
    if (::poll(&sent, 1, kRecordWaitMs) == 1) {
      // MSG_TRUNC: the packet's true length, so that a longer one is seen as such.
      const ssize_t length = ::recv(connection, &record, sizeof record, MSG_DONTWAIT | MSG_TRUNC);
      whole = length == static_cast<ssize_t>(sizeof record);
    }
    ::close(connection);
    return whole;
  }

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
  const int connection = Connect(target.endpoint);
  if (connection < 0) return false;
  const WindowDatagram record{message, 0, wParam, lParam};
  const bool sent = ::send(connection, &record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT) ==
                    static_cast<ssize_t>(sizeof record);
  ::close(connection);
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
