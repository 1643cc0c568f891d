// wendrix-host as a real process in a private network: started by --start,
// reached through the device client from other processes, stopped by SIGTERM.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DeviceServer.h"
#include "DeviceSocketWire.h"
#include "HostLog.h"
#include "HostTestSupport.h"
#include "PrivateNetwork.h"
#include "ScopedTestRoot.h"
#include "WendrixIoctl.h"
#include "WendrixRecords.h"
#include "WendrixStatus.h"
#include "platform/DeviceClient.h"
#include "platform/Handle.h"
#include "platform/KnownFolders.h"
#include "platform/StandInPaths.h"

namespace wendrix::host {
namespace {

namespace wire = platform::posix::wire;
using platform::testing::ChildProcess;

constexpr const char* kInterface = "whost0";
using namespace test;  // NOLINT(google-build-using-namespace)

constexpr std::int32_t kStatusInvalidHandle = static_cast<std::int32_t>(0xC0000008);
constexpr std::int32_t kStatusQuotaExceeded = static_cast<std::int32_t>(0xC0000044);
constexpr std::int32_t kStatusInsufficientResources = static_cast<std::int32_t>(0xC000009A);

// One raw request on a connection: header and input in one write.
bool SendRequest(int fd, wire::Operation operation, std::uint64_t fileId, std::uint32_t code,
                 const void* input, std::uint32_t inputLength, std::uint32_t outputLength) {
  wire::RequestHeader request{
      wire::REQUEST_MAGIC, static_cast<std::uint32_t>(operation), code, inputLength, outputLength, 0, fileId};
  std::vector<std::uint8_t> bytes(sizeof(request) + inputLength);
  std::memcpy(bytes.data(), &request, sizeof(request));
  if (inputLength != 0) std::memcpy(bytes.data() + sizeof(request), input, inputLength);
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The reply header and its output; a status of -1 when the connection closed.
wire::ReplyHeader ReadReply(int fd, std::vector<std::uint8_t>* output = nullptr) {
  wire::ReplyHeader reply{};
  if (recv(fd, &reply, sizeof(reply), MSG_WAITALL) != static_cast<ssize_t>(sizeof(reply))) {
    reply.status = -1;
    return reply;
  }
  std::vector<std::uint8_t> bytes(reply.outputLength);
  if (!bytes.empty()) recv(fd, bytes.data(), bytes.size(), MSG_WAITALL);
  if (output != nullptr) *output = std::move(bytes);
  return reply;
}

// A new open file on a raw connection: its id, or 0.
std::uint64_t OpenRaw(int fd) {
  const std::string path = platform::CONTROL_DEVICE_PATH;
  if (!SendRequest(fd, wire::Operation::Open, 0, 0, path.data(), static_cast<std::uint32_t>(path.size()), 0))
    return 0;
  const wire::ReplyHeader reply = ReadReply(fd);
  return reply.status == 0 ? reply.value : 0;
}

// The status of an Open on a new connection; -1 when it closed without a
// reply. A connection over a bound is answered before its request is read,
// and may be closed by the time the request is sent.
std::int32_t OpenStatus(int fd) {
  const std::string path = platform::CONTROL_DEVICE_PATH;
  if (fd < 0) return -1;
  SendRequest(fd, wire::Operation::Open, 0, 0, path.data(), static_cast<std::uint32_t>(path.size()), 0);
  return ReadReply(fd).status;
}

wire::ReplyHeader ControlRaw(int fd, std::uint64_t fileId, std::uint32_t code, const void* input,
                             std::uint32_t inputLength, std::uint32_t outputLength,
                             std::vector<std::uint8_t>* output = nullptr) {
  if (!SendRequest(fd, wire::Operation::Control, fileId, code, input, inputLength, outputLength)) {
    wire::ReplyHeader failed{};
    failed.status = -1;
    return failed;
  }
  return ReadReply(fd, output);
}

// Processes of other users that each run a step, report it in one byte, and
// stay, holding what they opened, until the object goes: then they are ended
// whatever happened.
class UserProcesses {
 public:
  UserProcesses() { (void)!pipe(release_); }
  ~UserProcesses() {
    close(release_[1]);
    for (pid_t child : children_) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    close(release_[0]);
  }
  UserProcesses(const UserProcesses&) = delete;
  UserProcesses& operator=(const UserProcesses&) = delete;

  // The step's byte, 'u' when the user could not be taken, 0 when the process died.
  unsigned char Run(uid_t uid, const std::function<unsigned char()>& step) {
    int report[2];
    if (pipe(report) != 0) return 0;
    const pid_t child = fork();
    if (child == 0) {
      close(report[0]);
      close(release_[1]);
      const unsigned char result = setresuid(uid, uid, uid) == 0 ? step() : 'u';
      (void)!write(report[1], &result, 1);
      char byte;
      (void)!read(release_[0], &byte, 1);
      _exit(0);
    }
    close(report[1]);
    if (child > 0) children_.push_back(child);
    unsigned char result = 0;
    (void)!read(report[0], &result, 1);
    close(report[0]);
    return result;
  }

 private:
  int release_[2] = {-1, -1};
  std::vector<pid_t> children_;
};

// An Open on a connection of its own, kept: 'y' opened, 'q' refused as over
// the user's quota, 'r' as over the device's resources, 'n' refused otherwise.
unsigned char OpenAndHold() {
  const std::int32_t status = OpenStatus(ConnectToDevice());
  if (status == 0) return 'y';
  return status == kStatusQuotaExceeded ? 'q' : status == kStatusInsufficientResources ? 'r' : 'n';
}

// Opens files on connections of their own until the host refuses one, at most
// `most`; all are kept. The count opened.
unsigned char HoldFiles(int most) {
  int held = 0;
  while (held < most && held < 255) {
    const int fd = ConnectToDevice();
    if (OpenStatus(fd) != 0) {
      close(fd);
      break;
    }
    ++held;
  }
  return static_cast<unsigned char>(held);
}

// Through the device client, with every connection the host has for this
// user taken: a file's request that needs a connection of its own, as the
// file's one is busy with a wait for a status indication. 'q' told over the
// user's quota, 'r' over the device's resources, 'g' that the device is gone,
// 'n' another status, 'o' no file to ask with, 't' no answer.
unsigned char RequestBeyondTheConnections() {
  const platform::Handle device = platform::OpenDevice(platform::CONTROL_DEVICE_PATH);
  if (device == platform::NO_HANDLE || !OpenAdapter(device, u"\\DEVICE\\{whost0}").Succeeded()) return 'o';
  HoldFiles(MAX_CONNECTIONS);
  // Two waits: one takes the file's connection and stays pending, the other
  // asks for one more. They stay when this returns, until the process ends.
  auto first = std::make_shared<std::promise<std::int32_t>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::future<std::int32_t> status = first->get_future();
  for (int i = 0; i < 2; ++i) {
    std::thread([device, first, answered] {
      std::uint8_t indication[512];
      const platform::DeviceReply reply = platform::DeviceControl(device, IOCTL_WAIT_STATUS_INDICATION,
                                                                  nullptr, 0, indication, sizeof(indication));
      if (!answered->exchange(true)) first->set_value(reply.status);
    }).detach();
  }
  if (status.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return 't';
  switch (status.get()) {
    case kStatusQuotaExceeded:
      return 'q';
    case kStatusInsufficientResources:
      return 'r';
    case platform::DEVICE_STATUS_DEVICE_REMOVED:
      return 'g';
    default:
      return 'n';
  }
}

// CPU time of all threads of a process so far, in clock ticks.
long ProcessCpuTicks(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat(std::istreambuf_iterator<char>(file), {});
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A value of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long StatusKb(pid_t pid, const std::string& key) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// One more than the highest descriptor number of a socket of the process.
rlim_t PastLastSocket(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* entries = opendir(folder.c_str());
  if (entries == nullptr) return 0;
  int last = -1;
  while (const dirent* entry = readdir(entries)) {
    char target[64] = {};
    const std::string link = folder + "/" + entry->d_name;
    if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && std::strncmp(target, "socket:", 7) == 0)
      last = std::max(last, std::atoi(entry->d_name));
  }
  closedir(entries);
  return static_cast<rlim_t>(last + 1);
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The lines of the user that the host's log left out, by its counts.
std::uint64_t LeftOutLines(const std::string& log, uid_t user) {
  const std::regex count("left out ([0-9]+) more line\\(s\\) caused by user " + std::to_string(user) + "\n");
  std::uint64_t total = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), count); it != std::sregex_iterator(); ++it)
    total += std::stoull((*it)[1]);
  return total;
}

// A message the host cannot read, from root: the host writes a line for it
// before it closes the connection, which this waits for.
void SendMalformed() {
  const int fd = ConnectToDevice();
  const char garbage[10] = {};
  send(fd, garbage, sizeof(garbage), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  char byte;
  recv(fd, &byte, 1, 0);
  close(fd);
}

// Polls a condition every 10 ms for at most the time given.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A host on one end of a veth pair in this test's own network, its device in
// this test's own root. This process adopts it (a subreaper), so that it can
// read the host's exit code.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KEMVO_REQUIRE_PRIVATE_NETWORK();
    veth_ = std::make_unique<kemvo::testing::VethPair>(kInterface, "10.61.0.1", "whost0p", "10.61.0.2");
    ASSERT_TRUE(veth_->Ok());
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    ASSERT_EQ(RunHostCommand({"--start", "--interface", kInterface}), 0);
    host_ = ServingProcess();
    ASSERT_GT(host_, 0);
  }

  void TearDown() override {
    if (host_ <= 0) return;
    kill(host_, SIGTERM);
    EXPECT_EQ(WaitExit(host_), 0) << "the host ends cleanly, its leak check passed";
    struct stat info {};
    EXPECT_NE(stat(DeviceSocketPath().c_str(), &info), 0) << "the socket is removed";
  }

  platform::testing::ScopedTestRoot root_;
  std::unique_ptr<kemvo::testing::VethPair> veth_;
  pid_t host_ = 0;
};

TEST_F(HostTest, StartingTwiceLeavesTheOneHost) {
  EXPECT_EQ(RunHostCommand({"--start", "--interface", kInterface}), 0);
  EXPECT_EQ(ServingProcess(), host_);
  EXPECT_EQ(RunHostCommand({"--interface", kInterface}), 3) << "a second host in the foreground is refused";
}

TEST_F(HostTest, ClientOfAnotherProcessOpensConfiguresAndMapsItsRings) {
  const platform::Handle device = platform::OpenDevice(platform::CONTROL_DEVICE_PATH);
  ASSERT_NE(device, platform::NO_HANDLE);
  const std::u16string name = FirstBindingName(device);
  EXPECT_EQ(name, u"\\DEVICE\\{whost0}");
  ASSERT_TRUE(OpenAdapter(device, name).Succeeded());
  PacketConfig config = Config96k(0x0A3D0001);
  EXPECT_EQ(platform::DeviceControl(device, IOCTL_SET_PACKET_CONFIG, &config, sizeof(config), nullptr, 0)
                .information,
            sizeof(config));
  // The rings take their sizes at the next open.
  ASSERT_TRUE(platform::DeviceControl(device, IOCTL_CLOSE_DEVICE, nullptr, 0, nullptr, 0).Succeeded());
  ASSERT_TRUE(OpenAdapter(device, name).Succeeded());
  RingMapping rx{};
  ASSERT_TRUE(platform::DeviceControl(device, IOCTL_MAP_RX_RING, nullptr, 0, &rx, sizeof(rx)).Succeeded());
  ASSERT_EQ(rx.Status, 0u);
  ASSERT_NE(rx.UserAddress, 0u);
  EXPECT_EQ(rx.SlotSize, 8u * 48 * 3);
  const auto* header = reinterpret_cast<const RingHeader*>(rx.UserAddress);
  EXPECT_EQ(header->SlotSize, rx.SlotSize) << "the address is ours and shows the driver's ring";
  EXPECT_EQ(header->SlotCount, rx.SlotCount);
  RingMapping again{};
  platform::DeviceControl(device, IOCTL_MAP_RX_RING, nullptr, 0, &again, sizeof(again));
  EXPECT_EQ(again.UserAddress, rx.UserAddress);

  const platform::Handle event = platform::CreateReceiveEvent();
  ASSERT_NE(event, platform::NO_HANDLE);
  EXPECT_TRUE(platform::DeviceControl(device, IOCTL_REGISTER_RX_EVENT, &event, sizeof(event), nullptr, 0)
                  .Succeeded());
  EXPECT_EQ(platform::WaitReceiveEvent(event, 10), platform::WaitStatus::TimedOut);
  EXPECT_TRUE(platform::CloseReceiveEvent(event));
  EXPECT_TRUE(platform::CloseObject(device));
}

// A child that opens the adapter and then dies by SIGKILL leaves it free again.
TEST_F(HostTest, KilledClientReleasesItsFileAndBinding) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    const platform::Handle device = platform::OpenDevice(platform::CONTROL_DEVICE_PATH);
    const bool opened = OpenAdapter(device, u"\\DEVICE\\{whost0}").Succeeded();
    RingMapping rx{};
    platform::DeviceControl(device, IOCTL_MAP_RX_RING, nullptr, 0, &rx, sizeof(rx));
    const char state = opened && rx.Status == 0 ? 'y' : 'n';
    (void)!write(ready[1], &state, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char state = 0;
  ASSERT_EQ(read(ready[0], &state, 1), 1);
  close(ready[0]);
  ASSERT_EQ(state, 'y');

  const platform::Handle device = platform::OpenDevice(platform::CONTROL_DEVICE_PATH);
  EXPECT_FALSE(OpenAdapter(device, u"\\DEVICE\\{whost0}").Succeeded()) << "the child holds the adapter";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  bool reopened = false;
  for (int i = 0; i < 500 && !reopened; ++i) {
    reopened = OpenAdapter(device, u"\\DEVICE\\{whost0}").Succeeded();
    if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reopened);
  platform::CloseObject(device);
}

// The host goes away under an open file and a receive event and a new one
// starts: the old file answers that its device was removed, also once the new
// host serves (its ids are not the old one's), the event's wait says the
// device is gone, and a new open reaches the new host.
TEST_F(HostTest, RestartedHostLeavesOldFilesRemovedAndServesNewOpens) {
  const platform::Handle device = platform::OpenDevice(platform::CONTROL_DEVICE_PATH);
  ASSERT_NE(device, platform::NO_HANDLE);
  ASSERT_TRUE(OpenAdapter(device, FirstBindingName(device)).Succeeded());
  const platform::Handle event = platform::CreateReceiveEvent();
  ASSERT_NE(event, platform::NO_HANDLE);
  ASSERT_TRUE(platform::DeviceControl(device, IOCTL_REGISTER_RX_EVENT, &event, sizeof(event), nullptr, 0)
                  .Succeeded());
  std::uint8_t byte = 0;
  const auto request = [&] {
    return platform::DeviceControl(device, IOCTL_GET_TX_ENABLE, nullptr, 0, &byte, 1).status;
  };
  ASSERT_EQ(request(), 0);

  kill(host_, SIGTERM);
  ASSERT_EQ(WaitExit(host_), 0);
  host_ = 0;
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::WaitReceiveEvent(event, 20000), platform::WaitStatus::DeviceGone);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  EXPECT_EQ(request(), platform::DEVICE_STATUS_DEVICE_REMOVED);

  ASSERT_EQ(RunHostCommand({"--start", "--interface", kInterface}), 0);
  host_ = ServingProcess();
  ASSERT_GT(host_, 0);
  const platform::Handle fresh = platform::OpenDevice(platform::CONTROL_DEVICE_PATH);
  ASSERT_NE(fresh, platform::NO_HANDLE);
  EXPECT_EQ(request(), platform::DEVICE_STATUS_DEVICE_REMOVED) << "the old file stays gone";
  EXPECT_EQ(FirstBindingName(fresh), u"\\DEVICE\\{whost0}");
  EXPECT_TRUE(platform::CloseReceiveEvent(event));
  EXPECT_TRUE(platform::CloseObject(device));
  EXPECT_TRUE(platform::CloseObject(fresh));
}

// Raw messages that break the protocol: each closes its own connection, and
// a client open at the same time keeps being served.
TEST_F(HostTest, MalformedMessagesCloseOnlyTheirConnection) {
  const platform::Handle device = platform::OpenDevice(platform::CONTROL_DEVICE_PATH);
  ASSERT_NE(device, platform::NO_HANDLE);
  const std::u16string name = FirstBindingName(device);
  ASSERT_TRUE(OpenAdapter(device, name).Succeeded());

  auto header = [](wire::Operation operation, std::uint32_t inputLength, std::uint32_t outputLength,
                   std::uint64_t fileId) {
    wire::RequestHeader request{};
    request.magic = wire::REQUEST_MAGIC;
    request.operation = static_cast<std::uint32_t>(operation);
    request.code = 0x12E044;
    request.inputLength = inputLength;
    request.outputLength = outputLength;
    request.fileId = fileId;
    std::vector<std::uint8_t> bytes(sizeof(request));
    std::memcpy(bytes.data(), &request, sizeof(request));
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"short header", std::vector<std::uint8_t>(10, 0)},
      {"length beyond the message", header(wire::Operation::Open, 100, 0, 0)},
      {"unknown code with a huge output length", header(wire::Operation::Control, 0, 0xFFFFFFFF, 1)},
      {"input beyond the bound", header(wire::Operation::Open, wire::MAX_INPUT_LENGTH + 1, 0, 0)},
      {"unknown file id", header(wire::Operation::Attach, 0, 0, 987654)},
      {"control before any open", header(wire::Operation::Control, 0, 4, 1)},
      {"unknown operation", header(static_cast<wire::Operation>(9), 0, 0, 0)},
  };
  cases[0].bytes[0] = 0x4B;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = ConnectToDevice();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    shutdown(fd, SHUT_WR);
    char reply[64];
    EXPECT_EQ(recv(fd, reply, sizeof(reply), 0), 0) << "closed without a reply";
    close(fd);
    std::uint8_t paused = 9;
    EXPECT_TRUE(
        platform::DeviceControl(device, IOCTL_GET_ADAPTER_PAUSED, nullptr, 0, &paused, 1).Succeeded());
    EXPECT_EQ(paused, 0);
  }
  platform::CloseObject(device);
  const std::string log = HostLogText();
  EXPECT_NE(log.find("serving "), std::string::npos);
  EXPECT_NE(log.find("closed the connection of process"), std::string::npos)
      << "lines written after --start returned are kept";
}

// A process of another user cannot attach to an open file by its id.
TEST_F(HostTest, AnotherUserCannotAttachToAnOpenFile) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
  chmod(std::getenv("KEMVO_ROOT"), 0755);  // the other user reaches the socket, as in /run/wendrix
  const int opener = ConnectToDevice();
  ASSERT_GE(opener, 0);
  const std::string path = platform::CONTROL_DEVICE_PATH;
  wire::RequestHeader open{wire::REQUEST_MAGIC,
                           static_cast<std::uint32_t>(wire::Operation::Open),
                           0,
                           static_cast<std::uint32_t>(path.size()),
                           0,
                           0,
                           0};
  ASSERT_EQ(send(opener, &open, sizeof(open), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(open)));
  ASSERT_EQ(send(opener, path.data(), path.size(), MSG_NOSIGNAL), static_cast<ssize_t>(path.size()));
  wire::ReplyHeader opened{};
  ASSERT_EQ(recv(opener, &opened, sizeof(opened), MSG_WAITALL), static_cast<ssize_t>(sizeof(opened)));
  ASSERT_EQ(opened.status, 0);

  const pid_t child = fork();
  if (child == 0) {
    if (setresuid(54321, 54321, 54321) != 0) _exit(2);
    const int fd = ConnectToDevice();
    wire::RequestHeader attach{
        wire::REQUEST_MAGIC, static_cast<std::uint32_t>(wire::Operation::Attach), 0, 0, 0, 0, opened.value};
    (void)!send(fd, &attach, sizeof(attach), MSG_NOSIGNAL);
    wire::ReplyHeader reply{};
    _exit(recv(fd, &reply, sizeof(reply), MSG_WAITALL) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "refused: the connection closes";
  close(opener);
}

// The administrator check follows the credentials of each message: a process
// that has given up root is no administrator for its next request.
TEST_F(HostTest, ProcessThatDroppedRootIsNoLongerAnAdministrator) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
  const pid_t child = fork();
  if (child == 0) {
    const int fd = ConnectToDevice();
    const std::uint64_t fileId = OpenRaw(fd);
    const std::u16string name = u"\\DEVICE\\{whost0}";
    if (fileId == 0 || ControlRaw(fd, fileId, IOCTL_OPEN_DEVICE, name.data(), name.size() * 2, 1).status != 0)
      _exit(3);
    std::uint8_t record[OID_VALUE_RECORD_MIN_SIZE] = {};
    const std::uint32_t oid = 0x0001010E;  // the packet filter
    const std::uint32_t filter = 0x0B;     // directed, multicast, broadcast
    std::memcpy(record, &oid, sizeof(oid));
    std::memcpy(record + OID_VALUE_DATA_OFFSET, &filter, sizeof(filter));
    const auto set = [&] {
      return ControlRaw(fd, fileId, IOCTL_SET_OID_VALUE, record, sizeof(record), sizeof(record)).status;
    };
    if (set() == static_cast<std::int32_t>(STATUS_ACCESS_DENIED)) _exit(1);
    if (setresuid(54321, 54321, 54321) != 0) _exit(3);
    _exit(set() == kStatusInvalidHandle ? 0 : 2);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: root was refused, 2: uid 54321 was taken for root, 3: no setup";
}

// A forked child that uses its parent's connection is not taken for its parent.
TEST_F(HostTest, ForkedChildIsNotItsParent) {
  const platform::Handle device = platform::OpenDevice(platform::CONTROL_DEVICE_PATH);
  ASSERT_NE(device, platform::NO_HANDLE);
  const int fd = ConnectToDevice();
  const std::string path = platform::CONTROL_DEVICE_PATH;
  wire::RequestHeader open{wire::REQUEST_MAGIC,
                           static_cast<std::uint32_t>(wire::Operation::Open),
                           0,
                           static_cast<std::uint32_t>(path.size()),
                           0,
                           0,
                           0};
  send(fd, &open, sizeof(open), MSG_NOSIGNAL);
  send(fd, path.data(), path.size(), MSG_NOSIGNAL);
  wire::ReplyHeader opened{};
  ASSERT_EQ(recv(fd, &opened, sizeof(opened), MSG_WAITALL), static_cast<ssize_t>(sizeof(opened)));
  const pid_t child = fork();
  if (child == 0) {
    wire::RequestHeader paused{wire::REQUEST_MAGIC,
                               static_cast<std::uint32_t>(wire::Operation::Control),
                               IOCTL_GET_LATCHED_FLAG,
                               0,
                               1,
                               0,
                               opened.value};
    send(fd, &paused, sizeof(paused), MSG_NOSIGNAL);
    wire::ReplyHeader reply{};
    const bool refused =
        recv(fd, &reply, sizeof(reply), MSG_WAITALL) == sizeof(reply) && reply.status == kStatusInvalidHandle;
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(fd);
  platform::CloseObject(device);
}

// However it was started (here by --start, through /proc/self/exe), the host
// is found by its name.
TEST_F(HostTest, ProcessIsNamedWendrixHost) {
  std::ifstream comm("/proc/" + std::to_string(host_) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "wendrix-host");
  std::FILE* pgrep = popen("pgrep -x wendrix-host", "r");
  ASSERT_NE(pgrep, nullptr);
  std::string found;
  char line[64];
  while (std::fgets(line, sizeof(line), pgrep) != nullptr) found += line;
  pclose(pgrep);
  EXPECT_NE(("\n" + found).find("\n" + std::to_string(host_) + "\n"), std::string::npos) << found;
}

// One user's processes and connections fill his own share only: another user
// and root still open the device, and the last places are kept for root.
TEST_F(HostTest, OneUsersProcessesAndConnectionsLeaveOthersTheDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to other uids needs root";
  chmod(std::getenv("KEMVO_ROOT"), 0755);  // other users reach the socket, as in /run/wendrix
  UserProcesses users;
  int opened = 0;
  int overQuota = 0;
  for (int i = 0; i < MAX_PROCESSES_PER_USER + 8; ++i) {
    const unsigned char result = users.Run(54321, OpenAndHold);
    opened += result == 'y';
    overQuota += result == 'q';
  }
  EXPECT_EQ(opened, MAX_PROCESSES_PER_USER);
  EXPECT_EQ(overQuota, 8) << "a process over the bound is told so";
  const auto holdAll = [] { return HoldFiles(MAX_CONNECTIONS + 8); };
  EXPECT_EQ(users.Run(54323, holdAll), MAX_CONNECTIONS_PER_USER);
  EXPECT_EQ(users.Run(54323, OpenAndHold), 'q') << "a connection over the user's share is told so";
  EXPECT_EQ(users.Run(54322, OpenAndHold), 'y') << "another user opens the device";
  const int rootFile = ConnectToDevice();
  EXPECT_EQ(OpenStatus(rootFile), 0) << "root opens the device";

  // Two more users take all that is left to users, and a fifth finds none.
  EXPECT_EQ(users.Run(54324, holdAll), MAX_CONNECTIONS_PER_USER);
  EXPECT_GT(users.Run(54325, holdAll), 0);
  EXPECT_EQ(users.Run(54326, holdAll), 0) << "the last connections are kept for root";
  EXPECT_EQ(users.Run(54326, OpenAndHold), 'r') << "a connection there is told the device has none";
  const int rootAgain = ConnectToDevice();
  EXPECT_EQ(OpenStatus(rootAgain), 0) << "root still opens the device";
  close(rootAgain);
  close(rootFile);
}

// A request that needs one more connection for its file when the device has
// none left comes back with the status of that bound: the file and the
// device are still there, and the client does not report them gone.
TEST_F(HostTest, RequestThatNeedsAConnectionBeyondTheBoundIsToldWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "only root meets the device's bound before a user's share";
  UserProcesses root;
  EXPECT_EQ(root.Run(0, RequestBeyondTheConnections), 'r');
}

// A connection that sends no whole message is closed after the time-out; one
// that holds an open file stays however long it is idle.
TEST_F(HostTest, ConnectionWithoutAWholeMessageIsTimedOut) {
  const int holding = ConnectToDevice();
  const std::uint64_t fileId = OpenRaw(holding);
  ASSERT_NE(fileId, 0u);
  const int silent = ConnectToDevice();
  const int halfway = ConnectToDevice();
  ASSERT_GE(silent, 0);
  ASSERT_GE(halfway, 0);
  const wire::RequestHeader header{
      wire::REQUEST_MAGIC, static_cast<std::uint32_t>(wire::Operation::Open), 0, 8, 0, 0, 0};
  ASSERT_EQ(send(halfway, &header, sizeof(header), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(header)))
      << "the header, without the input it announces";
  for (const int fd : {silent, halfway}) {
    pollfd closed{fd, POLLIN, 0};
    ASSERT_EQ(poll(&closed, 1, FIRST_MESSAGE_TIMEOUT_MS * 4), 1) << "closed within the time-out";
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    close(fd);
  }
  std::uint32_t index = 0;
  std::vector<std::uint8_t> info;
  EXPECT_EQ(ControlRaw(holding, fileId, IOCTL_QUERY_BINDING, &index, 4, 512, &info).status, 0)
      << "the connection with an open file is still served";
  close(holding);
  EXPECT_NE(HostLogText().find("no whole message within the time-out"), std::string::npos);
}

// Out of descriptors, the accept loop waits for one to be freed (here by the
// time-out of silent connections) without spinning, and says so once.
TEST_F(HostTest, AcceptLoopOutOfDescriptorsWaitsWithoutSpinning) {
  constexpr int kSilent = 8;
  std::vector<int> connections;
  for (int i = 0; i < kSilent; ++i) connections.push_back(ConnectToDevice());
  const int holder = ConnectToDevice();
  connections.push_back(holder);
  ASSERT_NE(OpenRaw(holder), 0u) << "served, so every connection before it was taken";
  rlimit limit{};
  ASSERT_EQ(prlimit(host_, RLIMIT_NOFILE, nullptr, &limit), 0);
  // Connections are taken into the numbers still free below the limit until none is left.
  const rlimit full{PastLastSocket(host_), limit.rlim_max};
  ASSERT_EQ(prlimit(host_, RLIMIT_NOFILE, &full, nullptr), 0);
  const std::string starved = "cannot take connections: Too many open files";
  EXPECT_TRUE(Eventually(
      [&] {
        if (HostLogText().find(starved) != std::string::npos) return true;
        if (connections.size() < kSilent + 32)
          connections.push_back(ConnectToDevice());  // within the backlog
        return false;
      },
      std::chrono::seconds(20)));

  const long ticksBefore = ProcessCpuTicks(host_);
  const auto begun = std::chrono::steady_clock::now();
  pollfd closed{connections.back(), POLLIN, 0};
  EXPECT_EQ(poll(&closed, 1, FIRST_MESSAGE_TIMEOUT_MS * 6), 1)
      << "taken once the silent connections have timed out, and timed out in turn";
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  const double cpu = double(ProcessCpuTicks(host_) - ticksBefore) / double(sysconf(_SC_CLK_TCK));
  EXPECT_LT(cpu, 0.2 * waited + 0.1) << cpu << " s of CPU over a wait of " << waited << " s";
  EXPECT_EQ(Occurrences(HostLogText(), starved), 1u);
  ASSERT_EQ(prlimit(host_, RLIMIT_NOFILE, &limit, nullptr), 0);
  for (const int fd : connections) close(fd);
  const int again = ConnectToDevice();
  EXPECT_EQ(OpenStatus(again), 0);
  close(again);
}

// Requests with codes the driver does not serve and the largest output length
// the wire admits: the host allocates nothing for them. A served code asked
// with that length still answers as before.
TEST_F(HostTest, UnknownCodesWithLargeOutputLengthsLeaveTheHostsMemory) {
  constexpr int kConnections = 64;
  constexpr int kRequests = 8;
  const long peakBefore = StatusKb(host_, "VmHWM");
  ASSERT_GT(peakBefore, 0);
  std::vector<std::thread> clients;
  std::atomic<int> unsupported{0};
  std::atomic<int> described{0};
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&] {
      const int fd = ConnectToDevice();
      const std::uint64_t fileId = OpenRaw(fd);
      for (int r = 0; r < kRequests && fileId != 0; ++r) {
        const wire::ReplyHeader reply = ControlRaw(fd, fileId, 0x12E044, nullptr, 0, wire::MAX_OUTPUT_LENGTH);
        unsupported += reply.status == static_cast<std::int32_t>(STATUS_NOT_SUPPORTED) &&
                       reply.information == 0 && reply.outputLength == 0;
      }
      std::uint32_t index = 0;
      const wire::ReplyHeader binding =
          ControlRaw(fd, fileId, IOCTL_QUERY_BINDING, &index, 4, wire::MAX_OUTPUT_LENGTH);
      described += binding.status == 0 && binding.outputLength == binding.information;
      close(fd);
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(unsupported, kConnections * kRequests);
  EXPECT_EQ(described, kConnections);
  const long growthKb = StatusKb(host_, "VmHWM") - peakBefore;
  EXPECT_LT(growthKb, 64 * 1024) << "the peak grew by " << growthKb << " kB";
}

// A flood of malformed messages from one user writes a few lines and a count
// of the rest; the file moves to its ".bak" before it passes its size.
TEST_F(HostTest, LogStaysUnderItsSizeUnderAFlood) {
  const std::string path = *platform::AllUsersDocumentsFolder() + "/" + HOST_LOG_FILE_NAME;
  {
    std::ofstream filler(path, std::ios::app);
    filler << std::string(HOST_LOG_ROTATE_BYTES - 200, '.') << '\n';
  }
  constexpr int kFlood = 2000;
  for (int i = 0; i < kFlood; ++i) SendMalformed();
  // The count of what was left out is written when the window ends.
  EXPECT_TRUE(
      Eventually([&] { return HostLogText().find("more line(s) caused by user 0") != std::string::npos; },
                 std::chrono::milliseconds(USER_LINE_WINDOW_MS * 4)));
  struct stat log {};
  struct stat backup {};
  ASSERT_EQ(stat(path.c_str(), &log), 0);
  ASSERT_EQ(stat((path + ".bak").c_str(), &backup), 0) << "rotated";
  EXPECT_GT(backup.st_size, HOST_LOG_ROTATE_BYTES);
  EXPECT_LT(backup.st_size, HOST_LOG_ROTATE_BYTES + 4096) << "passed by one line at most";
  EXPECT_LT(log.st_size, 16 * 1024) << "a few lines and the count, not " << kFlood;
}

// A second host that is refused shares the log's path and rotates the file
// both write to. The running host then writes to the new file the path names
// and leaves the history in the ".bak" as it is.
TEST_F(HostTest, RefusedSecondHostLeavesTheLogsHistoryInItsBackup) {
  const std::string path = *platform::AllUsersDocumentsFolder() + "/" + HOST_LOG_FILE_NAME;
  {
    std::ofstream history(path, std::ios::app);
    history << std::string(HOST_LOG_ROTATE_BYTES, '.') << '\n';
  }
  ASSERT_EQ(RunHostCommand({"--interface", kInterface}), 3);
  const std::string refused = "another wendrix-host already serves";
  ASSERT_NE(HostLogText().find(refused), std::string::npos) << "the refused host began a new file";
  SendMalformed();
  struct stat backup {};
  ASSERT_EQ(stat((path + ".bak").c_str(), &backup), 0);
  EXPECT_GT(backup.st_size, HOST_LOG_ROTATE_BYTES) << "the history stays in the backup";
  const std::string log = HostLogText();
  EXPECT_NE(log.find(refused), std::string::npos);
  EXPECT_NE(log.find("closed the connection of process"), std::string::npos)
      << "the running host writes to the file the path names";
}

// A user who floods and stops has what was left out counted once his window
// ends, without another line of his; a count still pending when the host
// stops is written as it stops. Every line is either written or counted.
TEST_F(HostTest, LeftOutLinesAreCountedWhenTheWindowEndsAndAtTheStop) {
  constexpr int kFlood = 30;
  const std::string counted = "more line(s) caused by user 0";
  for (int i = 0; i < kFlood; ++i) SendMalformed();
  EXPECT_TRUE(Eventually([&] { return HostLogText().find(counted) != std::string::npos; },
                         std::chrono::milliseconds(USER_LINE_WINDOW_MS * 4)))
      << "counted when the window ends";
  for (int i = 0; i < kFlood; ++i) SendMalformed();
  kill(host_, SIGTERM);
  ASSERT_EQ(WaitExit(host_), 0);
  host_ = 0;
  const std::string log = HostLogText();
  EXPECT_NE(log.find(counted, log.find("stopping on SIGTERM")), std::string::npos) << "counted at the stop";
  EXPECT_EQ(Occurrences(log, "closed the connection of process") + LeftOutLines(log, 0), 2u * kFlood) << log;
}

TEST(HostErrors, NoInterfaceAndUnusableFolderAreRefusedClearly) {
  KEMVO_REQUIRE_PRIVATE_NETWORK();
  platform::testing::ScopedTestRoot root;
  EXPECT_EQ(RunHostCommand({"--interface", "nosuch0"}), 2);
  EXPECT_EQ(RunHostCommand({}), 2) << "no Ethernet interface is up in a fresh network";
  EXPECT_EQ(RunHostCommand({"--bogus"}), 1);
  kemvo::testing::VethPair veth("wherr0", "10.62.0.1", "wherr0p", "10.62.0.2");
  ASSERT_TRUE(veth.Ok());
  const std::string folder = platform::DeviceFolder();
  ASSERT_TRUE(
      kemvo::testing::Shell("mkdir -p " + folder + " && chmod 0777 " + folder + " && chown 54321 " + folder));
  EXPECT_EQ(RunHostCommand({"--interface", "wherr0"}), 4) << "a folder of another user";
}

}  // namespace
}  // namespace wendrix::host
