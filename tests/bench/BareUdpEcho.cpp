/*
 * Joins one multicast group per stream and sends each datagram on to the group 20 below the one it
 * came from. The constructor opens all sockets and starts the thread only if no step failed, so a
 * non-empty Error() means nothing is echoed. The destructor stops and joins the thread before it
 * closes the sockets that thread uses.
 */
#include "BareUdpEcho.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kemvo::bench {

namespace {

constexpr std::uint16_t RTP_PORT = 5004;
constexpr std::uint32_t INPUT_GROUP_OFFSET = 20;

sockaddr_in GroupAddress(std::uint32_t group) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(RTP_PORT);
  address.sin_addr.s_addr = htonl(group);
  return address;
}

}  // namespace

BareUdpEcho::BareUdpEcho(const std::string& localAddress, const std::string& multicastBase,
                         std::uint32_t streams) {
  in_addr local{}, groupBase{};
  if (::inet_pton(AF_INET, localAddress.c_str(), &local) != 1 ||
      ::inet_pton(AF_INET, multicastBase.c_str(), &groupBase) != 1) {
    error = "bad address";
    return;
  }
  base = ntohl(groupBase.s_addr);
  // Each socket is bound to its group, so the kernel hands it that group only.
  for (std::uint32_t k = 0; k < streams && error.empty(); ++k) {
    // Non-blocking, because Run reads each socket until it is empty; a blocking recv would hold up
    // the other streams there.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Stored before the checks, so the destructor also closes a socket whose bind or join failed.
    receivers.push_back(fd);
    const sockaddr_in group = GroupAddress(base + INPUT_GROUP_OFFSET + k);
    const ip_mreq membership{group.sin_addr, local};
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&group), sizeof(group)) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
      error = std::string("input group socket: ") + std::strerror(errno);
    }
  }
  sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const unsigned char loop = 0;
  // Output leaves by the interface of localAddress instead of the default multicast route, and is
  // not looped back to receivers on this host.
  if (sender < 0 || ::setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local)) != 0 ||
      ::setsockopt(sender, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
    error = std::string("output socket: ") + std::strerror(errno);
  }
  if (error.empty()) thread = std::thread([this] { Run(); });
}

BareUdpEcho::~BareUdpEcho() {
  stop = true;
  if (thread.joinable()) thread.join();
  for (const int fd : receivers) {
    if (fd >= 0) ::close(fd);
  }
  if (sender >= 0) ::close(sender);
}

void BareUdpEcho::Run() {
  std::vector<pollfd> watched;
  for (const int fd : receivers) watched.push_back({fd, POLLIN, 0});
  std::array<std::uint8_t, 2048> packet;
  while (!stop) {
    // The 100 ms limit bounds how long the destructor waits when no packets arrive, since stop is
    // read between polls.
    if (::poll(watched.data(), watched.size(), 100) <= 0) continue;
    for (std::uint32_t k = 0; k < watched.size(); ++k) {
      if ((watched[k].revents & POLLIN) == 0) continue;
      // watched keeps the order of receivers, so k is the stream number here too.
      const sockaddr_in output = GroupAddress(base + k);
      for (ssize_t length; (length = ::recv(watched[k].fd, packet.data(), packet.size(), 0)) > 0;) {
        ::sendto(sender, packet.data(), static_cast<std::size_t>(length), 0,
                 reinterpret_cast<const sockaddr*>(&output), sizeof(output));
      }
    }
  }
}

}  // namespace kemvo::bench
