/*
 * Serves newline-ended lines over TCP with one accepting thread and one thread per connection.
 * Serve cuts the byte stream into lines and answers through Write, whose lock keeps lines from
 * mixing. Where both locks are held, connectionsMutex is taken before writeMutex. The destructor
 * wakes the blocked threads by shutting their sockets down, then joins them.
 */
#include "BareLineServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace kemvo::bench {

BareLineServer::BareLineServer(int port, std::string statusLine_, std::string reply_)
    : statusLine(std::move(statusLine_) + "\n"), reply(std::move(reply_) + "\n") {
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    ::close(listener);
    // Marks the failure for Listening, and tells the destructor that no thread was started.
    listener = -1;
    return;
  }
  acceptor = std::thread([this] { Accept(); });
}

BareLineServer::~BareLineServer() {
  if (listener < 0) return;
  ::shutdown(listener, SHUT_RDWR);
  // Once the acceptor has ended, neither connections nor servers can grow, so the loops below
  // reach every thread.
  acceptor.join();
  ::close(listener);
  {
    std::lock_guard lock(connectionsMutex);
    // Only shut down, not closed: recv then returns 0 and Serve closes the socket itself. Serve
    // needs this lock to finish, so it is released before the joins.
    for (const int fd : connections) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& server : servers) server.join();
}

void BareLineServer::Accept() {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    std::lock_guard lock(connectionsMutex);
    connections.push_back(fd);
    servers.emplace_back([this, fd] { Serve(fd); });
  }
}

void BareLineServer::Serve(int fd) {
  std::string buffered;
  char chunk[4096];
  for (ssize_t got; (got = ::recv(fd, chunk, sizeof(chunk), 0)) > 0;) {
    buffered.append(chunk, static_cast<std::size_t>(got));
    // One recv can bring several lines or part of one: "a\nb" yields "a" and keeps "b" for the
    // next bytes.
    for (std::size_t end; (end = buffered.find('\n')) != std::string::npos;) {
      const std::string line = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      if (line.starts_with("__PING__")) {
        Write(fd, "__PONG__" + line.substr(8) + "\n");
        continue;
      }
      {
        std::lock_guard lock(connectionsMutex);
        for (const int other : connections) Write(other, statusLine);
      }
      Write(fd, reply);
    }
  }
  std::lock_guard lock(connectionsMutex);
  // Removal and close share the lock, so no broadcast can write to a descriptor number the kernel
  // has given out again.
  connections.erase(std::remove(connections.begin(), connections.end(), fd), connections.end());
  ::close(fd);
}

void BareLineServer::Write(int fd, const std::string& line) {
  std::lock_guard lock(writeMutex);
  ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

}  // namespace kemvo::bench
