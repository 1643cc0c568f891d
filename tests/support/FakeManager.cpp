/*
 * Holds one TCP connection and cuts what arrives into lines. An fd of -1 marks it as unconnected,
 * and the constructor, Reset and Close all end in that state when there is no connection left.
 * Received bytes gather in buffered, so a line split over several segments is joined and extra
 * lines wait for the next ReadLine. The waiting methods fix a steady-clock deadline first and give
 * each poll just the time that remains.
 */
#include "FakeManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kemvo::testing {

namespace {

sockaddr_in Endpoint(const std::string& address, int port) {
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr);
  return endpoint;
}

}  // namespace

FakeManager::FakeManager(const std::string& localAddress, const std::string& server, int port) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Port 0 leaves the choice to the kernel; binding before connect sets the source address the
  // server sees.
  const sockaddr_in local = Endpoint(localAddress, 0);
  const sockaddr_in remote = Endpoint(server, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
    Close();
  }
}

FakeManager::~FakeManager() { Close(); }

bool FakeManager::SendRaw(const std::string& bytes) {
  std::size_t sent = 0;
  while (fd >= 0 && sent < bytes.size()) {
    // send may take part of the bytes, so the loop goes on from sent. MSG_NOSIGNAL turns a closed
    // peer into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd >= 0;
}

std::optional<std::string> FakeManager::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the socket and the clock, so a line already here is returned
    // even with a zero timeout. From "a\nb\nc" two calls return "a" and "b", and "c" waits for its
    // newline.
    const auto end = buffered.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      return line;
    }
    if (fd < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffered.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> FakeManager::ReadLineStartingWith(const std::string& prefix,
                                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Each read gets the rest of one shared time: after 2 s of unwanted lines, a 5 s timeout
    // leaves 3 s.
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line;
  }
}

bool FakeManager::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 is an orderly close and a negative result an error such as a reset; both count as closed.
    if (n <= 0) return true;
  }
  return true;
}

void FakeManager::Reset() {
  if (fd < 0) return;
  // Linger on with zero seconds makes close send a reset, so it must be set before Close.
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
  Close();
}

void FakeManager::Close() {
  if (fd >= 0) ::close(fd);
  // The -1 makes a second Close, such as the destructor's, do nothing.
  fd = -1;
  buffered.clear();
}

}  // namespace kemvo::testing
