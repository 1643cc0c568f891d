// Real traffic through wendrix-host: a peer in a network namespace of its own
// sends SAP and RTP from ordinary UDP sockets, a client process here streams
// both rings, and the peer receives the driver's RTP.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostTestSupport.h"
#include "PacketCapture.h"
#include "PeerNetwork.h"
#include "PrivateNetwork.h"
#include "ScopedTestRoot.h"
#include "WendrixConstants.h"
#include "WendrixIoctl.h"
#include "WendrixRecords.h"
#include "platform/DeviceClient.h"
#include "platform/Process.h"

namespace wendrix::host {
namespace {

using namespace test;  // NOLINT(google-build-using-namespace)

constexpr const char* kInterface = "wtraf0";
constexpr std::uint32_t kHostAddress = 0x0A400001;  // 10.64.0.1
constexpr const char* kPeerAddress = "10.64.0.2";
constexpr const char* kInputGroup = "239.69.1.20";  // the first receive group of base 239.69.1.0
constexpr const char* kOutputGroup = "239.69.1.0";  // the first output group
constexpr std::size_t kBlockBytes = 8 * 48 * 3;     // 8 channels, 48 samples, 24 bits
constexpr std::chrono::seconds kPatience(5);

std::string Announcement(const std::string& group) {
  std::string packet = {'\x20', '\x00', '\x12', '\x34'};
  in_addr origin{};
  inet_pton(AF_INET, kPeerAddress, &origin);
  packet.append(reinterpret_cast<const char*>(&origin), 4);
  packet += "v=0\r\no=peer 1 1 IN IP4 " + std::string(kPeerAddress) + "\r\ns=Peer\r\nc=IN IP4 " + group +
            "/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/96000/8\r\na=ptime:0.5\r\n";
  return packet;
}

std::string RtpPacket(std::uint16_t sequence, std::uint8_t fill) {
  std::string packet(12 + kBlockBytes, static_cast<char>(fill));
  const std::uint8_t header[12] = {0x80,
                                   98,
                                   static_cast<std::uint8_t>(sequence >> 8),
                                   static_cast<std::uint8_t>(sequence),
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0x30,
                                   0x39};
  std::memcpy(packet.data(), header, sizeof(header));
  return packet;
}

bool SendTo(int fd, const std::string& group, int port, const std::string& payload) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, group.c_str(), &to.sin_addr);
  return sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(payload.size());
}

template <typename Condition>
bool WaitUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

std::uint64_t Load(const std::uint64_t* position) { return __atomic_load_n(position, __ATOMIC_ACQUIRE); }

// A ring as mapped into this process.
struct Ring {
  RingMapping mapping{};
  RingHeader* Header() const { return reinterpret_cast<RingHeader*>(mapping.UserAddress); }
  std::uint8_t* Slot(std::uint64_t position) const {
    return reinterpret_cast<std::uint8_t*>(mapping.UserAddress) + RING_HEADER_SIZE +
           (position % mapping.SlotCount) * mapping.SlotSize;
  }
};

std::uint32_t GroupOfFirstStream(platform::Handle device) {
  auto status = std::make_unique<StreamStatus>();
  platform::DeviceControl(device, IOCTL_READ_STREAM_STATUS, nullptr, 0, status.get(), sizeof(StreamStatus));
  return status->GroupAddress[0];
}

// The host on one end of a veth pair, the peer namespace on the other; the
// peer's sockets are made there once.
class HostTrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KEMVO_REQUIRE_PRIVATE_NETWORK();
    peer_ = std::make_unique<PeerNetwork>(kInterface, "10.64.0.1", "wtraf0p", kPeerAddress);
    ASSERT_TRUE(peer_->Ok());
    ASSERT_TRUE(peer_->RunInside([&] {
      sender_ = MulticastSocket(kPeerAddress, 0, "");
      listener_ = MulticastSocket(kPeerAddress, 5004, kOutputGroup);
      capture_ = std::make_unique<kemvo::testing::PacketCapture>(std::vector<std::string>{"wtraf0p"}, 5004);
    }));
    ASSERT_GE(sender_, 0);
    ASSERT_GE(listener_, 0);
    ASSERT_TRUE(capture_->Ok());
    const timeval wait{2, 0};
    setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    ASSERT_EQ(RunHostCommand({"--start", "--interface", kInterface}), 0);
    host_ = ServingProcess();
    ASSERT_GT(host_, 0);
  }

  void TearDown() override {
    if (device_ != platform::NO_HANDLE) platform::CloseObject(device_);
    if (host_ > 0) {
      kill(host_, SIGTERM);
      EXPECT_EQ(WaitExit(host_), 0) << "the host ends cleanly, its leak check passed";
    }
    capture_.reset();
    if (sender_ >= 0) close(sender_);
    if (listener_ >= 0) close(listener_);
  }

  // Opens the adapter with the 96 kHz configuration in force, as the ASIO driver's start does.
  void OpenConfigured() {
    device_ = platform::OpenDevice(platform::CONTROL_DEVICE_PATH);
    ASSERT_NE(device_, platform::NO_HANDLE);
    const std::u16string name = u"\\DEVICE\\{wtraf0}";
    ASSERT_TRUE(OpenAdapter(device_, name).Succeeded());
    PacketConfig config = Config96k(kHostAddress);
    ASSERT_TRUE(platform::DeviceControl(device_, IOCTL_SET_PACKET_CONFIG, &config, sizeof(config), nullptr, 0)
                    .Succeeded());
    ASSERT_TRUE(platform::DeviceControl(device_, IOCTL_CLOSE_DEVICE, nullptr, 0, nullptr, 0).Succeeded());
    ASSERT_TRUE(OpenAdapter(device_, name).Succeeded());
  }

  bool Announce(const std::string& to) { return SendTo(sender_, to, 9875, Announcement(kInputGroup)); }

  std::unique_ptr<PeerNetwork> peer_;
  int sender_ = -1;
  int listener_ = -1;
  std::unique_ptr<kemvo::testing::PacketCapture> capture_;
  platform::testing::ScopedTestRoot root_;
  pid_t host_ = 0;
  platform::Handle device_ = platform::NO_HANDLE;
};

TEST_F(HostTrafficTest, ClientStreamsBothRingsWithThePeer) {
  OpenConfigured();
  Ring rx, tx;
  ASSERT_TRUE(
      platform::DeviceControl(device_, IOCTL_MAP_RX_RING, nullptr, 0, &rx.mapping, sizeof(RingMapping))
          .Succeeded());
  ASSERT_TRUE(
      platform::DeviceControl(device_, IOCTL_MAP_TX_RING, nullptr, 0, &tx.mapping, sizeof(RingMapping))
          .Succeeded());
  ASSERT_EQ(rx.mapping.Status, 0u);
  ASSERT_EQ(tx.mapping.Status, 0u);
  ASSERT_EQ(rx.mapping.SlotSize, kBlockBytes);
  const std::uint8_t enable = 1;
  ASSERT_TRUE(platform::DeviceControl(device_, IOCTL_SET_TX_ENABLE, &enable, 1, nullptr, 0).Succeeded());
  ASSERT_TRUE(Announce("239.255.255.255"));
  ASSERT_TRUE(WaitUntil([&] { return GroupOfFirstStream(device_) == 0xEF450114; }));

  // In lockstep: the send ring holds the buffer, its reserve and one slot more
  // ahead of the driver, so the clock sends one slot per packet from the first;
  // the peer sends one packet, its block lands at the next position. A position
  // is published before its block is copied: a block is read once the next one
  // has landed.
  constexpr std::uint64_t kAhead = 96 / 48 + TxReserveSlots(96, 48) + 1;
  constexpr int kPackets = 48;
  const std::uint16_t firstSequence = 65530;  // the numbers wrap on the way
  std::uint64_t produced = 0;
  auto fillOf = [](int i) { return static_cast<std::uint8_t>(0x40 + i); };
  for (int i = 0; i < kPackets; ++i) {
    while (produced < Load(&tx.Header()->ConsumedPosition) + kAhead) {
      std::memset(tx.Slot(produced), static_cast<int>(produced & 0xFF), kBlockBytes);
      __atomic_store_n(&tx.Header()->ProducedPosition, ++produced, __ATOMIC_RELEASE);
    }
    ASSERT_TRUE(SendTo(sender_, kInputGroup, 5004,
                       RtpPacket(static_cast<std::uint16_t>(firstSequence + i), fillOf(i))));
    ASSERT_TRUE(WaitUntil([&] { return Load(&rx.Header()->ProducedPosition) >= std::uint64_t(i) + 1; }))
        << "packet " << i;
    if (i == 0) continue;
    const std::uint8_t* slot = rx.Slot(i);
    EXPECT_EQ(slot[0], fillOf(i - 1));
    EXPECT_EQ(slot[kBlockBytes - 1], fillOf(i - 1));
  }
  // A lost packet: the next one lands two positions on, the skipped slot keeps what it held.
  const auto last = static_cast<std::uint16_t>(firstSequence + kPackets - 1);
  ASSERT_TRUE(SendTo(sender_, kInputGroup, 5004, RtpPacket(static_cast<std::uint16_t>(last + 2), 0xEE)));
  ASSERT_TRUE(SendTo(sender_, kInputGroup, 5004, RtpPacket(static_cast<std::uint16_t>(last + 3), 0xEF)));
  ASSERT_TRUE(WaitUntil([&] { return Load(&rx.Header()->ProducedPosition) >= kPackets + 3; }));
  EXPECT_EQ(rx.Slot(kPackets)[0], fillOf(kPackets - 1));
  EXPECT_EQ(rx.Slot(kPackets + 1)[0], 0);
  EXPECT_EQ(rx.Slot(kPackets + 2)[0], 0xEE);

  // The driver's RTP, one packet per received one, as the peer's socket sees it.
  std::vector<std::string> received;
  std::string datagram(2048, '\0');
  while (received.size() < kPackets) {
    const ssize_t length = recv(listener_, datagram.data(), datagram.size(), 0);
    if (length <= 0) break;
    received.emplace_back(datagram.data(), static_cast<std::size_t>(length));
  }
  ASSERT_EQ(received.size(), std::size_t{kPackets});
  auto be16 = [](const std::string& p, int at) { return std::uint8_t(p[at]) << 8 | std::uint8_t(p[at + 1]); };
  auto be32 = [&](const std::string& p, int at) {
    return std::uint32_t(be16(p, at)) << 16 | be16(p, at + 2);
  };
  for (std::size_t i = 1; i < received.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(received[i].size(), 12 + kBlockBytes);
    EXPECT_EQ(std::uint16_t(be16(received[i], 2) - be16(received[i - 1], 2)), 1)
        << "consecutive sequence numbers";
    EXPECT_EQ(be32(received[i], 4) - be32(received[i - 1], 4), 48u) << "the timestamp advances by a packet";
    EXPECT_EQ(std::uint8_t(received[i][12]), std::uint8_t(std::uint8_t(received[i - 1][12]) + 1))
        << "slot after slot of the send ring";
  }
  ASSERT_TRUE(capture_->WaitFor([&](const auto& frames) { return frames.size() >= kPackets; },
                                std::chrono::milliseconds(2000)));
  for (const auto& frame : capture_->Frames()) {
    ASSERT_GE(frame.bytes.size(), 34u);
    std::uint32_t sum = 0;
    for (int at = 14; at < 34; at += 2) sum += std::uint32_t(frame.bytes[at]) << 8 | frame.bytes[at + 1];
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ(sum, 0xFFFFu) << "a valid IPv4 header checksum";
    EXPECT_EQ(frame.DestinationAddress(), kOutputGroup);
  }

  // A second process, given the open file as a duplicated handle, maps the
  // ring at an address of its own and sees the same blocks.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    platform::testing::AdoptParentRoot();
    platform::SetDeviceBackend(nullptr);  // the parent's connections are not this process's
    const platform::Handle shared =
        platform::DuplicateFromProcess(static_cast<std::uint32_t>(parent), device_);
    Ring own;
    platform::DeviceControl(shared, IOCTL_MAP_RX_RING, nullptr, 0, &own.mapping, sizeof(RingMapping));
    const bool sees = own.mapping.Status == 0 && own.mapping.UserAddress != 0 &&
                      Load(&own.Header()->ProducedPosition) == kPackets + 3 &&
                      own.Slot(kPackets + 2)[0] == 0xEE;
    const char answer = sees ? 'y' : 'n';
    (void)!write(report[1], &answer, 1);
    _exit(0);
  }
  close(report[1]);
  char answer = 0;
  EXPECT_EQ(read(report[0], &answer, 1), 1);
  close(report[0]);
  EXPECT_EQ(answer, 'y');
  EXPECT_EQ(WaitExit(child), 0);
  EXPECT_EQ(rx.Slot(kPackets + 2)[0], 0xEE) << "the child's exit leaves this process's mapping in place";
}

// A SAP announcement sent to a group outside the driver's multicast list is
// filtered out by the adapter: had it reached the driver, it would enter the
// stream as the same announcement to the SAP group does.
TEST_F(HostTrafficTest, FramesToGroupsOutsideTheListNeverReachTheDriver) {
  OpenConfigured();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Announce("239.69.1.99"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(GroupOfFirstStream(device_), 0u);
  ASSERT_TRUE(Announce("239.255.255.255"));
  EXPECT_TRUE(WaitUntil([&] { return GroupOfFirstStream(device_) == 0xEF450114; }));
}

}  // namespace
}  // namespace wendrix::host
