/*
 * Reads raw Ethernet frames from one packet socket per interface on a background thread and keeps
 * those that are UDP to the chosen port. The constructor opens the sockets and starts the thread
 * once all of them are ready; the list of taps stays unchanged from then on, so the thread reads
 * it without a lock. The frames are shared between the thread and its callers, and the mutex
 * guards them. Run inserts by timestamp, while Frames and WaitFor work on copies. CapturedFrame
 * finds its fields by offset in the stored bytes.
 */
#include "PacketCapture.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace kemvo::testing {

namespace {

constexpr std::size_t ETHERNET_HEADER = 14;
constexpr std::size_t IPV4_HEADER = 20;
constexpr std::size_t UDP_HEADER = 8;
constexpr std::size_t MAX_FRAME = 65536;
constexpr int POLL_MS = 20;

std::string AddressAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  if (bytes.size() < offset + 4) return "";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, bytes.data() + offset, text, sizeof(text));
  return text;
}

std::size_t IpHeaderLength(const std::vector<std::uint8_t>& bytes) {
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. A frame with nothing after
  // the Ethernet header gives 0.
  return bytes.size() > ETHERNET_HEADER ? static_cast<std::size_t>(bytes[ETHERNET_HEADER] & 0x0F) * 4 : 0;
}

bool IsUdpTo(const std::vector<std::uint8_t>& bytes, int port) {
  if (bytes.size() < ETHERNET_HEADER + IPV4_HEADER + UDP_HEADER) return false;
  if (bytes[12] != 0x08 || bytes[13] != 0x00) return false;  // IPv4
  if (bytes[ETHERNET_HEADER + 9] != IPPROTO_UDP) return false;
  // Fragments after the first carry no UDP header.
  if (((bytes[ETHERNET_HEADER + 6] & 0x1F) | bytes[ETHERNET_HEADER + 7]) != 0) return false;
  // IP options move the UDP header: a first byte of 0x46 means 24 bytes, so it starts at 38
  // instead of 34. That is why the size is checked again here.
  const std::size_t udp = ETHERNET_HEADER + IpHeaderLength(bytes);
  if (bytes.size() < udp + UDP_HEADER) return false;
  // Network order, high byte first: 0x13, 0x8C is 5004.
  return ((bytes[udp + 2] << 8) | bytes[udp + 3]) == port;
}

// Writes the value in this machine's byte order. Callers name T so that the field's width is fixed
// by the format and not by the argument's type.
template <typename T>
void Put(std::ofstream& out, T value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof(value));
}

}  // namespace

std::string CapturedFrame::SourceAddress() const { return AddressAt(bytes, ETHERNET_HEADER + 12); }
std::string CapturedFrame::DestinationAddress() const { return AddressAt(bytes, ETHERNET_HEADER + 16); }
int CapturedFrame::Ttl() const {
  // The TTL is byte 22 of the frame; -1 stands for a frame too short to hold it.
  return bytes.size() > ETHERNET_HEADER + 8 ? bytes[ETHERNET_HEADER + 8] : -1;
}

int CapturedFrame::DestinationPort() const {
  const std::size_t udp = ETHERNET_HEADER + IpHeaderLength(bytes);
  return bytes.size() >= udp + UDP_HEADER ? (bytes[udp + 2] << 8) | bytes[udp + 3] : -1;
}

std::vector<std::uint8_t> CapturedFrame::UdpPayload() const {
  const std::size_t udp = ETHERNET_HEADER + IpHeaderLength(bytes);
  if (bytes.size() < udp + UDP_HEADER) return {};
  // The UDP length counts its own 8-byte header and leaves out Ethernet padding. With 4 bytes of
  // payload it is 12, so the data ends at byte 46 even when the frame was padded to 60.
  const std::size_t length = (bytes[udp + 4] << 8) | bytes[udp + 5];
  if (length < UDP_HEADER || bytes.size() < udp + length) return {};
  return {bytes.begin() + static_cast<std::ptrdiff_t>(udp + UDP_HEADER),
          bytes.begin() + static_cast<std::ptrdiff_t>(udp + length)};
}

PacketCapture::PacketCapture(const std::vector<std::string>& interfaceNames, int port)
    : destinationPort(port) {
  ok = true;
  for (const auto& name : interfaceNames) {
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) {
      ok = false;
      continue;
    }
    // Recorded before the bind, so the destructor closes the socket even when a later step fails.
    taps.push_back({name, fd});
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IP);
    address.sll_ifindex = static_cast<int>(::if_nametoindex(name.c_str()));
    const int on = 1;
    // Index 0 means an unknown name here, but to bind it would mean every interface, so it must be
    // refused. One failure keeps ok false for good.
    ok = ok && address.sll_ifindex != 0 &&
         ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0;
  }
  if (ok) reader = std::thread([this] { Run(); });
}

PacketCapture::~PacketCapture() {
  stopping.store(true);
  // The thread must be done before its descriptors are closed. It sees the flag after at most one
  // poll timeout, about 20 ms, once it is idle.
  if (reader.joinable()) reader.join();
  for (const auto& tap : taps) ::close(tap.fd);
}

void PacketCapture::Run() {
  std::vector<pollfd> polled;
  for (const auto& tap : taps) polled.push_back({tap.fd, POLLIN, 0});
  std::vector<std::uint8_t> buffer(MAX_FRAME);
  while (!stopping.load()) {
    if (::poll(polled.data(), polled.size(), POLL_MS) <= 0) continue;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if ((polled[i].revents & POLLIN) == 0) continue;
      sockaddr_ll from{};
      iovec data{buffer.data(), buffer.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      // recvmsg overwrites the name and control lengths, so the message is built anew for each
      // frame.
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof(from);
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      // MSG_DONTWAIT keeps the thread from blocking here if nothing is left to read, which would
      // also hold up the destructor.
      const ssize_t received = ::recvmsg(polled[i].fd, &message, MSG_DONTWAIT);
      // A packet socket also sees what its own interface sends; those copies are dropped.
      if (received <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      // The current time is a fallback, replaced below when the kernel's timestamp came with the
      // frame.
      CapturedFrame frame{
          taps[i].name, std::chrono::system_clock::now(), {buffer.begin(), buffer.begin() + received}};
      if (!IsUdpTo(frame.bytes, destinationPort)) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{};
        // Copied out because the control data need not be aligned for a timespec.
        std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
        frame.at = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
      }
      // One poll can find frames on several taps: kept in the kernel's order, not the
      // order the taps are read in.
      std::lock_guard lock(mutex);
      // With frames at 10, 20 and 20, a new one at 15 goes second and a new one at 20 goes last,
      // so equal times keep their reading order.
      const auto later = std::upper_bound(frames.begin(), frames.end(), frame.at,
                                          [](const auto& at, const CapturedFrame& f) { return at < f.at; });
      frames.insert(later, std::move(frame));
    }
  }
}

std::vector<CapturedFrame> PacketCapture::Frames() const {
  std::lock_guard lock(mutex);
  return frames;
}

bool PacketCapture::WaitFor(const std::function<bool(const std::vector<CapturedFrame>&)>& done,
                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The predicate runs on a copy with the mutex free, so a slow one does not stall the capture.
    // It is tried before the deadline is checked, hence at least once.
    if (done(Frames())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool PacketCapture::WritePcap(const std::string& path, const std::vector<CapturedFrame>& frames) {
  std::ofstream out(path, std::ios::binary);
  Put<std::uint32_t>(out, 0xA1B2C3D4);  // microsecond timestamps, this machine's byte order
  // Format version 2.4. With the fields around it the file header comes to 24 bytes.
  Put<std::uint16_t>(out, 2);
  Put<std::uint16_t>(out, 4);
  Put<std::int32_t>(out, 0);
  Put<std::uint32_t>(out, 0);
  Put<std::uint32_t>(out, MAX_FRAME);
  Put<std::uint32_t>(out, 1);  // Ethernet
  for (const auto& frame : frames) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(frame.at.time_since_epoch()).count();
    // A time of 1500250 microseconds is written as 1 and 500250.
    Put<std::uint32_t>(out, static_cast<std::uint32_t>(micros / 1000000));
    Put<std::uint32_t>(out, static_cast<std::uint32_t>(micros % 1000000));
    // Captured and original length, equal because frames are stored whole.
    Put<std::uint32_t>(out, static_cast<std::uint32_t>(frame.bytes.size()));
    Put<std::uint32_t>(out, static_cast<std::uint32_t>(frame.bytes.size()));
    out.write(reinterpret_cast<const char*>(frame.bytes.data()),
              static_cast<std::streamsize>(frame.bytes.size()));
  }
  return static_cast<bool>(out);
}

}  // namespace kemvo::testing
