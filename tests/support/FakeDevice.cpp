/*
 * Sends hand-built UDP multicast datagrams out of one local interface. The constructor prepares a
 * single socket, and on a failed bind or option it closes that socket and leaves fd at -1, which
 * Ok reports. SendRtp and SendSap build their packets byte by byte, and both end in SendTo, which
 * counts a datagram as sent when its full size was accepted.
 */
#include "FakeDevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kemvo::testing {

namespace {

constexpr int RTP_PORT = 5004;
constexpr int SAP_PORT = 9875;
constexpr std::size_t RTP_HEADER_BYTES = 12;
// 8 channels of 24 samples at 3 bytes each make 576 bytes, so a packet with its header has 588.
constexpr std::size_t L24_PAYLOAD_BYTES = 8 * 24 * 3;

}  // namespace

FakeDevice::FakeDevice(std::string address) : interfaceAddress(std::move(address)) {
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  in_addr local{};
  ::inet_pton(AF_INET, interfaceAddress.c_str(), &local);
  // The port stays 0, so the kernel picks a free source port.
  sockaddr_in bindTo{};
  bindTo.sin_family = AF_INET;
  bindTo.sin_addr = local;
  const unsigned char ttl = 1;
  // With loop off, the kernel hands no copy of these multicasts back to sockets on the sending
  // interface.
  const unsigned char loop = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bindTo), sizeof(bindTo)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
    ::close(fd);
    fd = -1;
  }
}

FakeDevice::~FakeDevice() {
  if (fd >= 0) ::close(fd);
}

bool FakeDevice::SendTo(const std::string& group, int port, const std::string& payload) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, group.c_str(), &to.sin_addr) != 1) return false;
  return ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof(to)) == static_cast<ssize_t>(payload.size());
}

bool FakeDevice::SendRtp(const std::string& group, int count) {
  for (int i = 0; i < count; ++i) {
    std::string packet(RTP_HEADER_BYTES + L24_PAYLOAD_BYTES, '\0');
    packet[0] = static_cast<char>(0x80);  // version 2
    packet[1] = 98;                       // payload type
    // High byte first, as RTP requires: 258 goes out as 1, 2. The counter runs on across calls and
    // wraps from 65535 to 0.
    packet[2] = static_cast<char>(sequence >> 8);
    packet[3] = static_cast<char>(sequence & 0xFF);
    ++sequence;
    if (!SendTo(group, RTP_PORT, packet)) return false;
  }
  return true;
}

bool FakeDevice::SendSap(const std::string& group) {
  in_addr origin{};
  ::inet_pton(AF_INET, interfaceAddress.c_str(), &origin);
  // SAP header: version 1 announcement over IPv4, no authentication data, message hash 0x1234. The
  // origin address follows, already in network byte order.
  std::string packet = {'\x20', '\x00', '\x12', '\x34'};
  packet.append(reinterpret_cast<const char*>(&origin), 4);
  packet += "v=0\r\no=remote 1 1 IN IP4 " + interfaceAddress + "\r\ns=Remote\r\nc=IN IP4 " + group +
            "/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/48000/8\r\n";
  return SendSapDatagram(packet);
}

bool FakeDevice::SendSapDatagram(const std::string& payload) {
  return SendTo("239.255.255.255", SAP_PORT, payload);
}

}  // namespace kemvo::testing
