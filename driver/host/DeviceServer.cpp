#include "DeviceServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "ControlCodeRules.h"
#include "HostLog.h"
#include "MessageChannel.h"
#include "PlaceRules.h"
#include "WendrixIoctl.h"
#include "WendrixRecords.h"
#include "kplat/model/RealTime.h"
#include "kplat/model/User.h"

namespace wendrix::host {
namespace {

namespace wire = platform::posix::wire;
using kplat::model::Handle;
using kplat::model::UserProcess;

constexpr std::uint32_t kHangUpCheckMs = 200;
// Out of descriptors, the acceptor tries again when one is freed, or after this.
constexpr int kAcceptRetryMs = 1000;
constexpr std::int32_t kStatusInvalidHandle = static_cast<std::int32_t>(0xC0000008);
constexpr std::int32_t kStatusInsufficientResources = static_cast<std::int32_t>(0xC000009A);

constexpr PlaceBound kConnectionBound = {"connections", MAX_CONNECTIONS, MAX_CONNECTIONS_PER_USER,
                                         CONNECTIONS_KEPT_FOR_ROOT};
constexpr PlaceBound kProcessBound = {"processes", MAX_PROCESSES, MAX_PROCESSES_PER_USER,
                                      PROCESSES_KEPT_FOR_ROOT};

bool OutOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void Signal(int eventFd) {
  const std::uint64_t one = 1;
  (void)!write(eventFd, &one, sizeof(one));
}

// Clients keep file ids in handles that outlive a host: each host starts its
// ids at a random base, so that a stale handle never names a file of the next.
std::uint64_t FirstFileId() {
  std::random_device random;
  const std::uint64_t base = (std::uint64_t{random()} << 32 | random()) & 0x7FFFFFFF00000000ull;
  return (base != 0 ? base : 0x100000000ull) | 1;
}

// The model process that stands for one OS process, from its first message
// until the OS process has ended and its last connection is gone.
struct ClientProcess {
  pid_t pid = 0;
  uid_t uid = 0;
  int pidfd = -1;  // readable once the OS process has ended
  std::unique_ptr<UserProcess> process;
  std::vector<int> connections;
  bool ending = false;
};

// A handle of an open file held by one connection.
struct FileHolder {
  ClientProcess* owner;
  Handle handle;
  int connection;
};

struct OpenFile {
  uid_t uid;  // of the process that opened it: only that user may attach
  std::vector<FileHolder> holders;
};

bool IsEventFd(int fd) {
  char link[64] = {};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(path.c_str(), link, sizeof(link) - 1);
  return length > 0 && std::strcmp(link, "anon_inode:[eventfd]") == 0;
}

bool IsRingMapping(std::uint32_t code) { return code == IOCTL_MAP_RX_RING || code == IOCTL_MAP_TX_RING; }

}  // namespace

struct DeviceServer::State {
  int listener = -1;
  int stop = -1;   // eventfd: the acceptor and the reaper end
  int wake = -1;   // eventfd: the reaper has new processes to watch
  int freed = -1;  // eventfd: a descriptor was closed
  int logCounts = HostLogCountTimer();
  std::mutex mutex;
  std::condition_variable idle;
  struct Peer {
    int fd;
    uid_t uid;
  };
  std::vector<Peer> connections;  // every open connection, for the bounds and Stop
  std::vector<std::shared_ptr<ClientProcess>> processes;
  std::map<std::uint64_t, OpenFile> files;
  std::uint64_t nextFileId = FirstFileId();

  // The connection's state, kept by its thread.
  struct Connection {
    int fd;
    std::shared_ptr<ClientProcess> owner;
    enum class Kind { New, File, Event } kind = Kind::New;
    Handle handle = 0;
    std::uint64_t fileId = 0;
  };

  void Accept();
  bool WaitForFreedDescriptor();
  void Reap();
  void Serve(int fd, ucred peer);
  bool Dispatch(Connection& connection, Request& request, std::string* problem);
  bool Open(Connection& connection, const Request& request);
  bool Attach(Connection& connection, const Request& request, std::string* problem);
  bool CreateEvent(Connection& connection, Request& request, std::string* problem);
  bool Control(Connection& connection, const Request& request);
  std::shared_ptr<ClientProcess> Admit(const Request& request, int fd, std::string* problem);
  std::shared_ptr<ClientProcess> ProcessFor(pid_t pid, uid_t uid, int connection, std::int32_t* refusal,
                                            std::string* problem);
  void DropHandle(Connection& connection);
  void EndConnection(Connection& connection);
  void ProcessEnded(ClientProcess* ended);
  void Finish(const std::shared_ptr<ClientProcess>& process);
};

DeviceServer::DeviceServer(int listener) : state_(std::make_unique<State>()) {
  state_->listener = listener;
  state_->stop = eventfd(0, EFD_CLOEXEC);
  state_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state_->freed = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  State* state = state_.get();
  acceptor_ = std::thread([state] { state->Accept(); });
  reaper_ = std::thread([state] { state->Reap(); });
}

DeviceServer::~DeviceServer() {
  Stop();
  close(state_->stop);
  close(state_->wake);
  close(state_->freed);
}

void DeviceServer::Stop() {
  if (!acceptor_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!write(state_->stop, &one, sizeof(one));
  acceptor_.join();
  reaper_.join();
  std::vector<std::shared_ptr<ClientProcess>> processes;
  {
    std::unique_lock lock(state_->mutex);
    for (const State::Peer& peer : state_->connections) shutdown(peer.fd, SHUT_RDWR);
    state_->idle.wait(lock, [&] { return state_->connections.empty(); });
    processes.swap(state_->processes);
  }
  for (const auto& process : processes) state_->Finish(process);
}

void DeviceServer::State::Accept() {
  pollfd waits[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
  bool starved = false;  // out of descriptors: said once a shortage
  for (;;) {
    if (poll(waits, 2, -1) < 0 && errno != EINTR) return;
    if ((waits[1].revents & POLLIN) != 0) return;
    if ((waits[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The connection stays queued and the listener readable: waiting on it would spin.
      if (!OutOfDescriptors(errno)) continue;
      if (!starved) {
        HostLog(std::string("cannot take connections: ") + std::strerror(errno) +
                "; new ones wait until a descriptor is free");
      }
      starved = true;
      if (!WaitForFreedDescriptor()) return;
      continue;
    }
    // The shortage has passed once every queued connection is taken.
    if (starved) {
      pollfd queued{listener, POLLIN, 0};
      starved = poll(&queued, 1, 0) > 0;
    }
    ucred peer{};
    socklen_t length = sizeof(peer);
    const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof(peer);
    const std::optional<uid_t> user = known ? std::optional(peer.uid) : std::nullopt;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    PlaceRefusal refusal;
    {
      std::lock_guard lock(mutex);
      const auto ofUser = std::count_if(connections.begin(), connections.end(),
                                        [&](const Peer& open) { return open.uid == user; });
      refusal =
          RefusePlace(kConnectionBound, user, static_cast<int>(ofUser), static_cast<int>(connections.size()));
      if (!refusal.Refused()) connections.push_back({fd, peer.uid});
    }
    if (!user) {
      HostLog("refused a connection: " + refusal.reason);
      close(fd);
      continue;
    }
    if (refusal.Refused()) {
      HostLogFor(peer.uid,
                 "refused a connection of process " + std::to_string(peer.pid) + ": " + refusal.reason);
      // Told why, as a refused process is, so that its client does not take the
      // device for gone. The reply never waits: the acceptor serves everyone.
      fcntl(fd, F_SETFL, O_NONBLOCK);
      wire::ReplyHeader reply{};
      reply.status = refusal.status;
      SendReply(fd, reply, nullptr);
      close(fd);
      continue;
    }
    std::thread([this, fd, peer] { Serve(fd, peer); }).detach();
  }
}

// False when the server stops meanwhile.
bool DeviceServer::State::WaitForFreedDescriptor() {
  pollfd waits[2] = {{stop, POLLIN, 0}, {freed, POLLIN, 0}};
  if (poll(waits, 2, kAcceptRetryMs) < 0 && errno != EINTR) return false;
  if ((waits[0].revents & POLLIN) != 0) return false;
  std::uint64_t count;
  (void)!read(freed, &count, sizeof(count));
  return true;
}

// Watches the client processes and ends at the model each one the OS has
// ended. Between, it writes the log's counts of lines left out whose window
// has ended, so that a user who stops sending has his count written too.
void DeviceServer::State::Reap() {
  for (;;) {
    std::vector<pollfd> waits = {{stop, POLLIN, 0}, {wake, POLLIN, 0}, {logCounts, POLLIN, 0}};
    std::vector<ClientProcess*> watched;
    {
      std::lock_guard lock(mutex);
      for (const auto& process : processes) {
        if (process->ending) continue;
        waits.push_back({process->pidfd, POLLIN, 0});
        watched.push_back(process.get());
      }
    }
    if (poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) return;
    if ((waits[0].revents & POLLIN) != 0) return;
    std::uint64_t count;
    (void)!read(wake, &count, sizeof(count));
    if ((waits[2].revents & POLLIN) != 0) WriteEndedCounts();
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if ((waits[i + 3].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ProcessEnded(watched[i]);
    }
  }
}

void DeviceServer::State::ProcessEnded(ClientProcess* ended) {
  std::shared_ptr<ClientProcess> finished;
  {
    std::lock_guard lock(mutex);
    ended->ending = true;
    // Connections it left to a child or that are still open end now; the last one finishes it.
    for (int fd : ended->connections) shutdown(fd, SHUT_RDWR);
    if (!ended->connections.empty()) return;
    auto found = std::find_if(processes.begin(), processes.end(),
                              [&](const auto& process) { return process.get() == ended; });
    finished = *found;
    processes.erase(found);
  }
  Finish(finished);
}

// The process exit at the driver: its notify routine, then its remaining handles.
void DeviceServer::State::Finish(const std::shared_ptr<ClientProcess>& process) {
  process->process.reset();
  close(process->pidfd);
  Signal(freed);
}

// The process of a connection's first message; a process over its bound is
// told so in a reply before its connection closes.
std::shared_ptr<ClientProcess> DeviceServer::State::Admit(const Request& request, int fd,
                                                          std::string* problem) {
  std::int32_t refusal = 0;
  auto process = ProcessFor(request.pid, request.uid, fd, &refusal, problem);
  if (refusal != 0) {
    wire::ReplyHeader reply{};
    reply.status = refusal;
    SendReply(fd, reply, nullptr);
  }
  return process;
}

std::shared_ptr<ClientProcess> DeviceServer::State::ProcessFor(pid_t pid, uid_t uid, int connection,
                                                               std::int32_t* refusal, std::string* problem) {
  std::lock_guard lock(mutex);
  int ofUser = 0;
  for (const auto& process : processes) {
    if (process->uid == uid) ++ofUser;
    if (process->pid != pid || process->ending) continue;
    pollfd ended{process->pidfd, POLLIN, 0};
    if (poll(&ended, 1, 0) > 0) continue;  // a new process with the number of one that ended
    if (process->uid != uid) {
      *problem = "the sender's process cannot be followed";
      return nullptr;
    }
    process->connections.push_back(connection);
    return process;
  }
  const PlaceRefusal over = RefusePlace(kProcessBound, uid, ofUser, static_cast<int>(processes.size()));
  if (over.Refused()) {
    *refusal = over.status;
    *problem = "refused: " + over.reason;
    return nullptr;
  }
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    *refusal = kStatusInsufficientResources;
    *problem = std::string("the sender's process cannot be followed: ") + std::strerror(errno);
    return nullptr;
  }
  auto process = std::make_shared<ClientProcess>();
  process->pid = pid;
  process->uid = uid;
  process->pidfd = pidfd;
  process->process = std::make_unique<UserProcess>("pid " + std::to_string(pid), uid == 0);
  process->connections.push_back(connection);
  processes.push_back(process);
  Signal(wake);
  return process;
}

void DeviceServer::State::Serve(int fd, ucred peer) {
  // The audio thread's request of every batch must not queue behind ordinary threads.
  kplat::model::RunThreadAs(kplat::model::KernelContext::CallerRequest);
  Connection connection{fd, nullptr};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(FIRST_MESSAGE_TIMEOUT_MS);
  for (;;) {
    Request request;
    std::string problem;
    // Only a connection that has sent nothing whole is timed out: one that
    // holds a file or an event waits for its client as long as that likes.
    const bool fresh = connection.kind == Connection::Kind::New;
    const ReadResult result =
        ReadRequest(fd, &request, &problem, fresh ? std::optional(deadline) : std::nullopt);
    if (result == ReadResult::TimedOut) problem = "no whole message within the time-out";
    if (result == ReadResult::Message && !connection.owner) connection.owner = Admit(request, fd, &problem);
    const bool served =
        result == ReadResult::Message && connection.owner && Dispatch(connection, request, &problem);
    if (request.passedFd >= 0) close(request.passedFd);
    if (served) continue;
    if (!problem.empty()) {
      const pid_t sender = request.pid != 0 ? request.pid : peer.pid;
      HostLogFor(request.pid != 0 ? request.uid : peer.uid,
                 "closed the connection of process " + std::to_string(sender) + ": " + problem);
    }
    break;
  }
  EndConnection(connection);
}

// False ends the connection: with a problem when the message was at fault.
bool DeviceServer::State::Dispatch(Connection& connection, Request& request, std::string* problem) {
  const auto operation = static_cast<wire::Operation>(request.header.operation);
  if (operation != wire::Operation::CreateEvent && request.passedFd >= 0) {
    *problem = "a descriptor with a request that takes none";
    return false;
  }
  if (connection.kind == Connection::Kind::New) {
    switch (operation) {
      case wire::Operation::Open:
        return Open(connection, request);
      case wire::Operation::Attach:
        return Attach(connection, request, problem);
      case wire::Operation::CreateEvent:
        return CreateEvent(connection, request, problem);
      case wire::Operation::Control:
        *problem = "unknown file id " + std::to_string(request.header.fileId);
        return false;
    }
  }
  if (connection.kind != Connection::Kind::File || operation != wire::Operation::Control ||
      request.header.fileId != connection.fileId) {
    *problem = operation == wire::Operation::Control
                   ? "unknown file id " + std::to_string(request.header.fileId)
                   : "a second opening request on one connection";
    return false;
  }
  return Control(connection, request);
}

bool DeviceServer::State::Open(Connection& connection, const Request& request) {
  std::u16string path;
  for (std::uint8_t c : request.input) path.push_back(c < 0x80 ? c : u'?');  // device paths are ASCII
  wire::ReplyHeader reply{};
  Handle handle = 0;
  reply.status = connection.owner->process->Open(path, &handle);
  if (reply.status >= 0) {
    std::lock_guard lock(mutex);
    connection.fileId = nextFileId++;
    files[connection.fileId] = {connection.owner->uid, {{connection.owner.get(), handle, connection.fd}}};
    connection.kind = Connection::Kind::File;
    connection.handle = handle;
    reply.value = connection.fileId;
  }
  return SendReply(connection.fd, reply, nullptr) && reply.status >= 0;
}

// Another handle of an open file, for a process of the user who opened it: a
// duplicate of a handle that a live connection holds.
bool DeviceServer::State::Attach(Connection& connection, const Request& request, std::string* problem) {
  const std::uint64_t fileId = request.header.fileId;
  {
    std::lock_guard lock(mutex);
    auto found = files.find(fileId);
    if (found == files.end() || found->second.holders.empty()) {
      *problem = "unknown file id " + std::to_string(fileId);
      return false;
    }
    if (found->second.uid != connection.owner->uid) {
      *problem = "attach to file " + std::to_string(fileId) + " of another user";
      return false;
    }
    const FileHolder& source = found->second.holders.front();
    Handle duplicate = 0;
    if (source.owner->process->DuplicateHandle(source.handle, *connection.owner->process, &duplicate) < 0) {
      *problem = "file " + std::to_string(fileId) + " cannot be duplicated";
      return false;
    }
    found->second.holders.push_back({connection.owner.get(), duplicate, connection.fd});
    connection.kind = Connection::Kind::File;
    connection.fileId = fileId;
    connection.handle = duplicate;
  }
  wire::ReplyHeader reply{};
  reply.value = fileId;
  return SendReply(connection.fd, reply, nullptr);
}

// The receive event: a model event of the process that signals the eventfd it passed.
bool DeviceServer::State::CreateEvent(Connection& connection, Request& request, std::string* problem) {
  if (request.passedFd < 0 || !IsEventFd(request.passedFd)) {
    *problem = "an event request without an eventfd";
    return false;
  }
  // The receive path signals it at dispatch level: it must never block there.
  fcntl(request.passedFd, F_SETFL, fcntl(request.passedFd, F_GETFL) | O_NONBLOCK);
  Handle handle = 0;
  wire::ReplyHeader reply{};
  reply.status =
      connection.owner->process->CreateSignallingEvent(std::exchange(request.passedFd, -1), &handle);
  connection.kind = Connection::Kind::Event;
  connection.handle = handle;
  reply.value = handle;
  return SendReply(connection.fd, reply, nullptr);
}

bool DeviceServer::State::Control(Connection& connection, const Request& request) {
  const auto& header = request.header;
  wire::ReplyHeader reply{};
  if (request.pid != connection.owner->pid || request.uid != connection.owner->uid) {
    // A child that inherited the connection holds no handle of the file; a
    // process that has changed its user no longer has the token it opened with.
    reply.status = kStatusInvalidHandle;
    return SendReply(connection.fd, reply, nullptr);
  }
  // The buffer is as long as the code can use, never merely as long as asked:
  // a code the driver does not serve gets none.
  const ControlCodeRule* rule = FindControlCodeRule(header.code);
  std::vector<std::uint8_t> output(rule != nullptr ? std::min(header.outputLength, rule->OutputBound) : 0);
  auto pending = connection.owner->process->DeviceIoControlAsync(
      connection.handle, header.code, request.input.data(), request.input.size(),
      output.empty() ? nullptr : output.data(), output.size());
  // A request may stay pending for long (status indications): a peer that hangs
  // up meanwhile gives up its handle, whose cleanup completes the request.
  while (!pending->Wait(kHangUpCheckMs)) {
    pollfd peer{connection.fd, POLLRDHUP, 0};
    if (poll(&peer, 1, 0) > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
      DropHandle(connection);
  }
  const kplat::model::IoResult result = pending->Result();
  reply.status = result.status;
  reply.information = static_cast<std::uint32_t>(result.information);
  if (static_cast<std::uint32_t>(result.status) >> 30 != 3) {  // output comes back unless an error
    reply.outputLength =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(result.information, output.size()));
  }
  kplat::model::UserProcess::SharedMapping shared;
  RingMapping mapping{};
  if (IsRingMapping(header.code) && result.status >= 0 && reply.outputLength >= sizeof(mapping)) {
    std::memcpy(&mapping, output.data(), sizeof(mapping));
    if (mapping.Status == 0 && mapping.UserAddress != 0 &&
        connection.owner->process->ShareMapping(mapping.UserAddress, &shared)) {
      reply.flags = wire::REPLY_HAS_MAPPING;
      reply.mapOffset = shared.offset;
      reply.mapLength = shared.length;
      reply.userOffset = shared.userOffset;
      reply.mapSerial = shared.serial;
    }
  }
  const bool sent = connection.handle != 0 && SendReply(connection.fd, reply, output.data(), shared.fd);
  if (shared.fd >= 0) close(shared.fd);
  return sent;
}

// Gives up the connection's handle; the driver cleans the file up when it was the last.
void DeviceServer::State::DropHandle(Connection& connection) {
  if (connection.handle == 0) return;
  if (connection.kind == Connection::Kind::File) {
    std::lock_guard lock(mutex);
    auto found = files.find(connection.fileId);
    auto& holders = found->second.holders;
    holders.erase(std::find_if(holders.begin(), holders.end(),
                               [&](const FileHolder& holder) { return holder.connection == connection.fd; }));
    if (holders.empty()) files.erase(found);
  }
  connection.owner->process->Close(std::exchange(connection.handle, 0));
}

void DeviceServer::State::EndConnection(Connection& connection) {
  std::shared_ptr<ClientProcess> finished;
  if (connection.owner) {
    DropHandle(connection);
    std::lock_guard lock(mutex);
    auto& open = connection.owner->connections;
    open.erase(std::find(open.begin(), open.end(), connection.fd));
    if (connection.owner->ending && open.empty()) {
      auto found = std::find(processes.begin(), processes.end(), connection.owner);
      if (found != processes.end()) {
        finished = *found;
        processes.erase(found);
      }
    }
  }
  if (finished) Finish(finished);
  std::lock_guard lock(mutex);
  close(connection.fd);
  connections.erase(std::find_if(connections.begin(), connections.end(),
                                 [&](const Peer& open) { return open.fd == connection.fd; }));
  Signal(freed);
  idle.notify_all();
}

}  // namespace wendrix::host
