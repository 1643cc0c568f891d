/*
 * Connects a TCP socket from a given local address and exchanges newline-terminated text over it.
 * Received bytes collect in one buffer that outlives each ReadUntil call, so whatever follows a
 * matched line is kept for the next call. Check Connected() first, as a failed connection leaves
 * no socket.
 */
#include "LineClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kemvo::bench {

namespace {

sockaddr_in Address(const std::string& text, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, text.c_str(), &address.sin_addr);
  return address;
}

}  // namespace

LineClient::LineClient(const std::string& localAddress, const std::string& server, int port) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick one; binding before connect is what fixes the source address the
  // server sees.
  const sockaddr_in local = Address(localAddress, 0);
  const sockaddr_in remote = Address(server, port);
  // Turns off Nagle's algorithm, so a short line is not held back waiting for an acknowledgement.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
    ::close(fd);
    fd = -1;
  }
}

LineClient::~LineClient() {
  if (fd >= 0) ::close(fd);
}

bool LineClient::SendLine(const std::string& line) {
  const std::string bytes = line + "\n";
  // MSG_NOSIGNAL turns a closed connection into a false result instead of a SIGPIPE that would end
  // the process.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> LineClient::ReadUntil(const std::string& prefix,
                                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines are searched before the deadline is checked, so a line already received is
    // found even with a zero timeout.
    for (std::size_t end; (end = buffered.find('\n')) != std::string::npos;) {
      std::string line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      if (line.starts_with(prefix)) return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd wait{fd, POLLIN, 0};
    // The cast drops fractions, so 0.4 ms left counts as 0; adding 1 makes poll sleep rather than
    // spin.
    if (left.count() < 0 || ::poll(&wait, 1, static_cast<int>(left.count()) + 1) <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got <= 0) return std::nullopt;
    buffered.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace kemvo::bench
