// CPU cost of wendrix-host carrying real traffic: a peer namespace sends 8
// input streams of 8 channels at 96 kHz (16,000 frames a second), a client
// keeps up with both rings, the host sends 8 output streams back. Beside it,
// in the same run, a bare receive loop reads the same incoming frames from a
// plain AF_PACKET socket. Reported: CPU seconds per second of audio of each,
// and their ratio. Needs network namespaces (run as root).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HostTestSupport.h"
#include "PeerNetwork.h"
#include "PrivateNetwork.h"
#include "ScopedTestRoot.h"
#include "WendrixIoctl.h"
#include "WendrixRecords.h"
#include "platform/DeviceClient.h"

namespace {

using namespace wendrix;              // NOLINT(google-build-using-namespace)
using namespace wendrix::host::test;  // NOLINT(google-build-using-namespace)

constexpr int kStreams = 8;
// 8 channels of 48 samples at 3 bytes each: 1152 bytes of L24 audio per packet.
constexpr std::size_t kBlockBytes = 8 * 48 * 3;
constexpr int kPacketTimeUs = 500;  // 48 samples at 96 kHz
constexpr double kAudioSeconds = 4.0;
constexpr const char* kPeerAddress = "10.66.0.2";

std::uint64_t Nanoseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

// CPU time of every thread of a process, in ns.
std::uint64_t ProcessCpuNs(pid_t pid) {
  // The first field of a task's schedstat is its time on the CPU in ns. A thread that has already
  // exited has no entry and is missing from the sum, and an unreadable process gives 0, so callers
  // compare two readings of a live process.
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  std::uint64_t total = 0;
  DIR* tasks = opendir(folder.c_str());
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream schedstat(folder + "/" + entry->d_name + "/schedstat");
    std::uint64_t onCpu = 0;
    if (schedstat >> onCpu) total += onCpu;
  }
  closedir(tasks);
  return total;
}

std::string Announcement(int stream) {
  const std::string group = "239.69.1." + std::to_string(20 + stream);
  // A list of characters keeps the zero byte, where a C string would end at it.
  std::string packet = {'\x20', '\x00', static_cast<char>(0x10 + stream), '\x34'};
  in_addr origin{};
  inet_pton(AF_INET, kPeerAddress, &origin);
  packet.append(reinterpret_cast<const char*>(&origin), 4);
  packet += "v=0\r\no=peer 1 1 IN IP4 " + std::string(kPeerAddress) + "\r\ns=Peer " + std::to_string(stream) +
            "\r\nc=IN IP4 " + group +
            "/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/96000/8\r\na=ptime:0.5\r\n";
  return packet;
}

sockaddr_in Destination(const std::string& group, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, group.c_str(), &to.sin_addr);
  return to;
}

// The peer: every packet time one RTP packet per stream, in one sendmmsg.
void SendStreams(int fd, int packetTimes) {
  // Each packet is a 12-byte RTP header plus the block, 1164 bytes. Bytes not set below keep the
  // 0x11 fill.
  std::vector<std::string> packets(kStreams, std::string(12 + kBlockBytes, '\x11'));
  std::vector<sockaddr_in> to(kStreams);
  std::vector<iovec> parts(kStreams);
  // The message headers point into the three vectors above, so none of them may be resized once
  // this loop has run.
  std::vector<mmsghdr> messages(kStreams);
  for (int s = 0; s < kStreams; ++s) {
    to[s] = Destination("239.69.1." + std::to_string(20 + s), 5004);
    parts[s] = {packets[s].data(), packets[s].size()};
    messages[s].msg_hdr.msg_name = &to[s];
    messages[s].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    messages[s].msg_hdr.msg_iov = &parts[s];
    messages[s].msg_hdr.msg_iovlen = 1;
    // 0x80 is RTP version 2 without padding, extension or CSRC entries; 98 is the payload type the
    // announcement maps to L24.
    packets[s][0] = static_cast<char>(0x80);
    packets[s][1] = 98;
  }
  // Deadlines are absolute and advance by a fixed 500 us, so a late wake-up does not shift the
  // later ones: the next sleep just gets shorter or returns at once.
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (int t = 0; t < packetTimes; ++t) {
    for (auto& packet : packets) {
      // The sequence number in network byte order: t = 300 is stored as 0x01, 0x2C.
      packet[2] = static_cast<char>(t >> 8);
      packet[3] = static_cast<char>(t);
    }
    sendmmsg(fd, messages.data(), kStreams, 0);
    next.tv_nsec += kPacketTimeUs * 1000;
    // clock_nanosleep rejects a nanosecond field of a full second or more. One carry is enough, as
    // each step adds 500,000 ns.
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

// The bare baseline: one recv per frame on a plain packet socket, incoming frames only.
void BareReceive(const std::string& ifName, const std::atomic<bool>& stop, std::uint64_t* cpuNs,
                 std::uint64_t* frames) {
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  // Without this option the socket would also see the host's own output streams leaving the
  // interface and count them.
  const int on = 1;
  setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof(on));
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(if_nametoindex(ifName.c_str()));
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  // This clock covers the calling thread alone, so both readings must be taken here; socket setup
  // stays outside the measurement.
  const std::uint64_t start = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
  char buffer[2048];
  while (!stop.load(std::memory_order_relaxed)) {
    // The 50 ms limit lets the loop notice stop when no traffic arrives. After a wake-up the
    // socket is drained until a non-blocking recv finds nothing.
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 50) <= 0) continue;
    while (recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) > 0) ++*frames;
  }
  *cpuNs = Nanoseconds(CLOCK_THREAD_CPUTIME_ID) - start;
  close(fd);
}

RingHeader* Header(const RingMapping& ring) { return reinterpret_cast<RingHeader*>(ring.UserAddress); }

// The client: consumes every received position and keeps the send ring two slots ahead.
void KeepUp(const RingMapping& rx, const RingMapping& tx, platform::Handle event,
            const std::atomic<bool>& stop) {
  // Local count of send slots published so far. It starts at 0 on each call, so it fits a send
  // ring nobody has produced into yet.
  std::uint64_t produced = 0;
  auto* slots = reinterpret_cast<std::uint8_t*>(tx.UserAddress) + RING_HEADER_SIZE;
  while (!stop.load(std::memory_order_relaxed)) {
    // The result is not looked at: after a timeout the rings are still serviced, which keeps the
    // send ring filled even when nothing is received.
    platform::WaitReceiveEvent(event, 5);
    const std::uint64_t available = __atomic_load_n(&Header(rx)->ProducedPosition, __ATOMIC_ACQUIRE);
    // Marks everything produced so far as consumed without reading the samples.
    __atomic_store_n(&Header(rx)->ConsumedPosition, available, __ATOMIC_RELEASE);
    // With the host at position 10 this fills slots 10 and 11 and stops at 12. The release store
    // comes after the memset, so a reader that acquires the new position also sees the slot's
    // contents.
    while (produced < __atomic_load_n(&Header(tx)->ConsumedPosition, __ATOMIC_ACQUIRE) + 2) {
      std::memset(slots + (produced % tx.SlotCount) * tx.SlotSize, 0x22, tx.SlotSize);
      __atomic_store_n(&Header(tx)->ProducedPosition, ++produced, __ATOMIC_RELEASE);
    }
  }
}

// Sets up the peer network, the host and the client's rings, then measures the host's CPU time
// around one run of SendStreams while KeepUp and BareReceive work on their own threads.
void BM_HostCarriesEightStreamsEachWay(benchmark::State& state) {
  if (auto refused = kemvo::testing::EnterPrivateNetwork()) {
    state.SkipWithError(("network namespaces are refused: " + *refused).c_str());
    return;
  }
  platform::testing::ScopedTestRoot root;
  PeerNetwork peer("wbench0", "10.66.0.1", "wbench0p", kPeerAddress);
  int sender = -1;
  // A socket belongs to the namespace it was created in, so it is opened inside the peer's and its
  // packets leave from there.
  if (!peer.Ok() || !peer.RunInside([&] { sender = MulticastSocket(kPeerAddress, 0, ""); }) || sender < 0) {
    state.SkipWithError("no peer network");
    return;
  }
  // Set before the host starts: if the starting command exits, its orphaned serving process is
  // reparented to this one, which can then wait for it at the end.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (RunHostCommand({"--start", "--interface", "wbench0"}) != 0) {
    state.SkipWithError("wendrix-host did not start");
    return;
  }
  const pid_t host = ServingProcess();
  const platform::Handle device = platform::OpenDevice(platform::CONTROL_DEVICE_PATH);
  const std::u16string name = u"\\DEVICE\\{wbench0}";
  PacketConfig config = Config96k(0x0A420001);
  config.InputChannels = 8 * kStreams;
  config.OutputChannels = 8 * kStreams;
  // The configuration is set under a first open; the rings are mapped after the second one, so the
  // mappings belong to the open that carries the traffic.
  OpenAdapter(device, name);
  platform::DeviceControl(device, IOCTL_SET_PACKET_CONFIG, &config, sizeof(config), nullptr, 0);
  platform::DeviceControl(device, IOCTL_CLOSE_DEVICE, nullptr, 0, nullptr, 0);
  OpenAdapter(device, name);
  RingMapping rx{}, tx{};
  platform::DeviceControl(device, IOCTL_MAP_RX_RING, nullptr, 0, &rx, sizeof(rx));
  platform::DeviceControl(device, IOCTL_MAP_TX_RING, nullptr, 0, &tx, sizeof(tx));
  const platform::Handle event = platform::CreateReceiveEvent();
  platform::DeviceControl(device, IOCTL_REGISTER_RX_EVENT, &event, sizeof(event), nullptr, 0);
  const std::uint8_t enable = 1;
  platform::DeviceControl(device, IOCTL_SET_TX_ENABLE, &enable, 1, nullptr, 0);
  for (int s = 0; s < kStreams; ++s) {
    const std::string announcement = Announcement(s);
    const sockaddr_in to = Destination("239.255.255.255", 9875);
    sendto(sender, announcement.data(), announcement.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof(to));
  }
  // Announcements get no reply, so this pause is what gives the host time to take them in before
  // audio starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // 4 s at 500 us makes 8000 packet times, or 64,000 frames over the eight streams.
  const int packetTimes = static_cast<int>(kAudioSeconds * 1000000 / kPacketTimeUs);
  double hostSeconds = 0, bareSeconds = 0;
  std::uint64_t bareFrames = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::uint64_t bareNs = 0;
    std::thread client([&] { KeepUp(rx, tx, event, stop); });
    std::thread bare([&] { BareReceive("wbench0", stop, &bareNs, &bareFrames); });
    const std::uint64_t hostBefore = ProcessCpuNs(host);
    peer.RunInside([&] { SendStreams(sender, packetTimes); });
    // Lets the host finish the last packets before its second reading. Stop is raised after that
    // reading, so the host is measured with its client still active.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t hostAfter = ProcessCpuNs(host);
    stop = true;
    client.join();
    bare.join();
    // bareNs and bareFrames are written by the other thread and may be read here because it has
    // been joined.
    hostSeconds += double(hostAfter - hostBefore) / 1e9;
    bareSeconds += double(bareNs) / 1e9;
  }
  const double audio = kAudioSeconds * double(state.iterations());
  state.counters["host_cpu_s_per_audio_s"] = hostSeconds / audio;
  state.counters["bare_cpu_s_per_audio_s"] = bareSeconds / audio;
  state.counters["ratio"] = bareSeconds > 0 ? hostSeconds / bareSeconds : 0;
  // Read while the ring is still mapped, before the device is closed below.
  state.counters["tx_slots_sent"] = double(__atomic_load_n(&Header(tx)->ConsumedPosition, __ATOMIC_ACQUIRE));
  state.counters["bare_frames"] = double(bareFrames);

  platform::CloseReceiveEvent(event);
  platform::CloseObject(device);
  kill(host, SIGTERM);
  WaitExit(host);
  close(sender);
}
// One iteration matches the single setup: KeepUp starts its count at 0, while the rings keep their
// positions between iterations.
BENCHMARK(BM_HostCarriesEightStreamsEachWay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
