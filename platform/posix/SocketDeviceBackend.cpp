#include "SocketDeviceBackend.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DeviceSocketWire.h"
#include "platform/StandInPaths.h"

namespace platform::posix {
namespace {

using wire::Operation;
using wire::ReplyHeader;
using wire::RequestHeader;

std::string SocketPath() { return DeviceFolder() + "/" + wire::DEVICE_SOCKET_NAME; }

// Every message carries our credentials (SO_PASSCRED on our end), so that the
// host knows which process sends it without trusting anything we write.
int Connect(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const RequestHeader& header, const void* input, int passFd) {
  return wire::SendMessage(fd, &header, sizeof(header), input, header.inputLength, passFd);
}

bool ReceiveAll(int fd, void* buffer, std::size_t length) {
  auto* at = static_cast<char*>(buffer);
  while (length != 0) {
    const ssize_t got = ::recv(fd, at, length, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

// The reply header, with the descriptor that rode along with it (-1 if none).
bool ReceiveHeader(int fd, ReplyHeader* header, int* receivedFd, int flags) {
  *receivedFd = -1;
  iovec part{header, sizeof(*header)};
  // Our SO_PASSCRED brings the host's credentials along as well.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t got;
  do {
    got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC | flags);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
      std::memcpy(receivedFd, CMSG_DATA(c), sizeof(int));
  }
  const auto first = static_cast<std::size_t>(got);
  if (first < sizeof(*header) &&
      !ReceiveAll(fd, reinterpret_cast<char*>(header) + first, sizeof(*header) - first)) {
    if (*receivedFd >= 0) ::close(*receivedFd);
    *receivedFd = -1;
    return false;
  }
  return true;
}

// One request and its reply; false when the connection failed or the reply
// does not fit the request (the host is not what it should be). A connection
// over the host's bounds is answered at once and closed, so the request may
// find it closed: the answer is then here already.
bool Exchange(int fd, const RequestHeader& request, const void* input, void* output, int passFd,
              ReplyHeader* reply, int* receivedFd) {
  const bool sent = SendAll(fd, request, input, passFd);
  if (!ReceiveHeader(fd, reply, receivedFd, sent ? 0 : MSG_DONTWAIT)) return false;
  if (reply->outputLength > request.outputLength ||
      (reply->outputLength != 0 && !ReceiveAll(fd, output, reply->outputLength))) {
    if (*receivedFd >= 0) ::close(*receivedFd);
    *receivedFd = -1;
    return false;
  }
  return true;
}

RequestHeader Request(Operation operation, std::uint64_t fileId) {
  RequestHeader header{};
  header.magic = wire::REQUEST_MAGIC;
  header.operation = static_cast<std::uint32_t>(operation);
  header.fileId = fileId;
  return header;
}

class SocketDeviceBackend : public DeviceBackend {
 public:
  explicit SocketDeviceBackend(std::string path) : path_(std::move(path)) {}

  ~SocketDeviceBackend() override {
    for (auto& [id, file] : files_) CloseFile(file);
    for (auto& [handle, event] : events_) CloseEventEntry(event);
  }

  std::optional<std::uint64_t> Open(std::string_view path) override {
    if (path.size() > wire::MAX_INPUT_LENGTH || Forked()) return std::nullopt;
    const int fd = Connect(path_);
    if (fd < 0) return std::nullopt;
    RequestHeader request = Request(Operation::Open, 0);
    request.inputLength = static_cast<std::uint32_t>(path.size());
    ReplyHeader reply{};
    int received = -1;
    if (!Exchange(fd, request, path.data(), nullptr, -1, &reply, &received) || reply.status < 0) {
      CloseReceived(received);
      ::close(fd);
      return std::nullopt;
    }
    CloseReceived(received);
    std::lock_guard lock(mutex_);
    File& file = files_[reply.value];
    ++file.handles;
    file.idle.push_back(fd);
    return reply.value;
  }

  bool Attach(std::uint64_t fileId) override {
    if (Forked()) return false;
    {
      std::lock_guard lock(mutex_);
      if (auto found = files_.find(fileId); found != files_.end()) {
        ++found->second.handles;
        return true;
      }
    }
    std::int32_t refusal = 0;
    const int fd = Join(fileId, &refusal);
    if (fd < 0) return false;
    std::lock_guard lock(mutex_);
    File& file = files_[fileId];
    ++file.handles;
    file.idle.push_back(fd);
    return true;
  }

  void Detach(std::uint64_t fileId) override {
    File closing;
    {
      std::lock_guard lock(mutex_);
      auto found = files_.find(fileId);
      if (found == files_.end() || --found->second.handles > 0) return;
      closing = std::move(found->second);
      files_.erase(found);
    }
    CloseFile(closing);
  }

  DeviceReply Control(std::uint64_t fileId, std::uint32_t code, const void* input, std::uint32_t inputLength,
                      void* output, std::uint32_t outputLength) override {
    if (Forked() || inputLength > wire::MAX_INPUT_LENGTH || outputLength > wire::MAX_OUTPUT_LENGTH)
      return {DEVICE_STATUS_INVALID_HANDLE, 0};
    if (!Holds(fileId)) return {DEVICE_STATUS_INVALID_HANDLE, 0};
    // The file is ours: a connection that cannot be made or that breaks means
    // wendrix-host, and with it the file, went away, unless the host answered
    // why it refused one (over a bound).
    std::int32_t refusal = DEVICE_STATUS_DEVICE_REMOVED;
    const int fd = TakeConnection(fileId, &refusal);
    if (fd < 0) return {refusal, 0};
    RequestHeader request = Request(Operation::Control, fileId);
    request.code = code;
    request.inputLength = input != nullptr ? inputLength : 0;
    request.outputLength = output != nullptr ? outputLength : 0;
    ReplyHeader reply{};
    int received = -1;
    if (!Exchange(fd, request, input, output, -1, &reply, &received)) {
      ::close(fd);
      return {DEVICE_STATUS_DEVICE_REMOVED, 0};
    }
    if ((reply.flags & wire::REPLY_HAS_MAPPING) != 0) PlaceMapping(fileId, code, reply, received, output);
    CloseReceived(received);
    ReturnConnection(fileId, fd);
    return {reply.status, reply.information};
  }

  std::optional<std::uint64_t> CreateEvent() override {
    if (Forked()) return std::nullopt;
    const int eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventFd < 0) return std::nullopt;
    const int fd = Connect(path_);
    ReplyHeader reply{};
    int received = -1;
    if (fd < 0 ||
        !Exchange(fd, Request(Operation::CreateEvent, 0), nullptr, nullptr, eventFd, &reply, &received) ||
        reply.status < 0) {
      CloseReceived(received);
      if (fd >= 0) ::close(fd);
      ::close(eventFd);
      return std::nullopt;
    }
    CloseReceived(received);
    std::lock_guard lock(mutex_);
    events_[reply.value] = {eventFd, fd};
    return reply.value;
  }

  // wendrix-host holds the event for as long as the connection that made it
  // is open; the connection's hang-up is the device going away.
  WaitStatus WaitEvent(std::uint64_t event, std::uint32_t timeoutMs) override {
    int eventFd = -1;
    int connection = -1;
    {
      std::lock_guard lock(mutex_);
      auto found = events_.find(event);
      if (found == events_.end()) return WaitStatus::Failed;
      eventFd = found->second.eventFd;
      connection = found->second.connection;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      std::uint64_t count = 0;
      if (::read(eventFd, &count, sizeof(count)) == sizeof(count)) return WaitStatus::Signaled;
      if (errno != EAGAIN && errno != EINTR) return WaitStatus::Failed;
      int waitMs = -1;
      if (timeoutMs != WAIT_FOREVER_MS) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return WaitStatus::TimedOut;
        waitMs = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
      }
      pollfd wait[2] = {{eventFd, POLLIN, 0}, {connection, POLLRDHUP, 0}};
      if (::poll(wait, 2, waitMs) < 0 && errno != EINTR) return WaitStatus::Failed;
      if ((wait[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return WaitStatus::DeviceGone;
    }
  }

  void CloseEvent(std::uint64_t event) override {
    EventEntry closing{-1, -1};
    {
      std::lock_guard lock(mutex_);
      auto found = events_.find(event);
      if (found == events_.end()) return;
      closing = found->second;
      events_.erase(found);
    }
    CloseEventEntry(closing);
  }

 private:
  struct Mapping {
    void* base = nullptr;
    std::size_t length = 0;
    std::uint64_t serial = 0;
  };
  struct File {
    int handles = 0;
    std::vector<int> idle;                      // connections waiting for a request
    std::map<std::uint32_t, Mapping> mappings;  // by the control code that made them
  };
  struct EventEntry {
    int eventFd;
    int connection;
  };

  // A child of this process holds our descriptors but none of our handles.
  bool Forked() const { return ::getpid() != owner_; }

  static void CloseReceived(int fd) {
    if (fd >= 0) ::close(fd);
  }

  static void CloseFile(File& file) {
    for (int fd : file.idle) ::close(fd);
    for (auto& [code, mapping] : file.mappings) ::munmap(mapping.base, mapping.length);
  }

  static void CloseEventEntry(const EventEntry& event) {
    ::close(event.connection);
    ::close(event.eventFd);
  }

  // A further connection to an open file, for this process: another handle of
  // it. -1 without one; *refusal then holds the host's answer if it gave one.
  int Join(std::uint64_t fileId, std::int32_t* refusal) {
    const int fd = Connect(path_);
    if (fd < 0) return -1;
    ReplyHeader reply{};
    int received = -1;
    const bool answered =
        Exchange(fd, Request(Operation::Attach, fileId), nullptr, nullptr, -1, &reply, &received);
    CloseReceived(received);
    if (!answered || reply.status < 0) {
      if (answered) *refusal = reply.status;
      ::close(fd);
      return -1;
    }
    return fd;
  }

  bool Holds(std::uint64_t fileId) {
    std::lock_guard lock(mutex_);
    return files_.contains(fileId);
  }

  // An idle connection of the file, or a new one while all are busy (a
  // request may stay pending at the driver for long), as Join.
  int TakeConnection(std::uint64_t fileId, std::int32_t* refusal) {
    {
      std::lock_guard lock(mutex_);
      auto found = files_.find(fileId);
      if (found == files_.end()) return -1;
      if (!found->second.idle.empty()) {
        const int fd = found->second.idle.back();
        found->second.idle.pop_back();
        return fd;
      }
    }
    return Join(fileId, refusal);
  }

  void ReturnConnection(std::uint64_t fileId, int fd) {
    std::lock_guard lock(mutex_);
    auto found = files_.find(fileId);
    if (found == files_.end()) {
      ::close(fd);  // the file was closed meanwhile
      return;
    }
    found->second.idle.push_back(fd);
  }

  // The output starts with the user address of a ring mapping: the host's
  // address becomes ours. A mapping the host reports again keeps its place.
  void PlaceMapping(std::uint64_t fileId, std::uint32_t code, const ReplyHeader& reply, int fd,
                    void* output) {
    if (output == nullptr || reply.outputLength < sizeof(std::uint64_t)) return;
    std::uint64_t address = 0;
    Mapping stale;
    {
      std::lock_guard lock(mutex_);
      auto found = files_.find(fileId);
      if (found == files_.end()) return;
      Mapping& mapping = found->second.mappings[code];
      if (mapping.base == nullptr || mapping.serial != reply.mapSerial) {
        stale = mapping;
        mapping = {};
        void* base = fd >= 0 && reply.userOffset < reply.mapLength
                         ? ::mmap(nullptr, reply.mapLength, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                                  static_cast<off_t>(reply.mapOffset))
                         : MAP_FAILED;
        if (base != MAP_FAILED) mapping = {base, reply.mapLength, reply.mapSerial};
      }
      if (mapping.base != nullptr) address = reinterpret_cast<std::uint64_t>(mapping.base) + reply.userOffset;
    }
    if (stale.base != nullptr) ::munmap(stale.base, stale.length);
    std::memcpy(output, &address, sizeof(address));
  }

  const std::string path_;
  const pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::map<std::uint64_t, File> files_;
  std::map<std::uint64_t, EventEntry> events_;
};

}  // namespace

std::shared_ptr<DeviceBackend> ServedDeviceBackend() {
  const std::string path = SocketPath();
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return nullptr;
  return std::make_shared<SocketDeviceBackend>(path);
}

}  // namespace platform::posix
