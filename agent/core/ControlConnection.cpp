/*
 * Implements a control connection on a non-blocking socket, with the waiting done in the code
 * itself. WriteAll sends under the write lock until the text is out or its deadline passes;
 * ReadSome waits in short turns and checks the shutdown flag between them. The order at the end is
 * Shutdown from whichever thread, which makes the owner's read fail, and then Close by the owner.
 * Small helpers hide the differences between Winsock and POSIX sockets.
 */
#include "ControlConnection.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>

#ifdef _WIN32
#include <winsock2.h>
// mstcpip.h needs the socket types of winsock2.h.
#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <cerrno>

#include "SocketWait.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting read looks whether the connection was shut down.
constexpr std::chrono::milliseconds READ_WAIT_TURN{250};

#ifdef _WIN32
using NativeSocket = SOCKET;

bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }
// Has to be read right after the failed call, before another socket call replaces the value.
boost::system::error_code LastSocketError() {
  return {WSAGetLastError(), boost::asio::error::get_system_category()};
}
bool Interrupted() { return false; }
long SendSome(NativeSocket s, const char* data, std::size_t size) {
  return ::send(s, data, static_cast<int>(size), 0);
}
void ApplyKeepAlive(NativeSocket s) {
  tcp_keepalive values{1, static_cast<ULONG>(KEEPALIVE_TIME.count()),
                       static_cast<ULONG>(KEEPALIVE_INTERVAL.count())};
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof(values), nullptr, 0, &returned, nullptr, nullptr);
}
#else
using NativeSocket = int;

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
boost::system::error_code LastSocketError() { return {errno, boost::asio::error::get_system_category()}; }
bool Interrupted() { return errno == EINTR; }
long SendSome(NativeSocket s, const char* data, std::size_t size) {
  // Without MSG_NOSIGNAL, a send to a peer that has gone would raise SIGPIPE, which ends the
  // process by default.
  return ::send(s, data, size, MSG_NOSIGNAL);
}
// Linux counts keep-alive times in whole seconds: round up, so probing never starts earlier than asked.
int WholeSeconds(std::chrono::milliseconds ms) { return static_cast<int>((ms.count() + 999) / 1000); }
void ApplyKeepAlive(NativeSocket s) {
  // With the current constants, 2000 ms gives 2 s and 500 ms is rounded up to 1 s.
  const int idle = WholeSeconds(KEEPALIVE_TIME);
  const int interval = WholeSeconds(KEEPALIVE_INTERVAL);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
}
#endif

}  // namespace

ControlConnection::ControlConnection(std::shared_ptr<boost::asio::io_context> ioContext)
    : context(std::move(ioContext)), socket(*context) {}

ControlConnection::~ControlConnection() {
  // The overload with an error code keeps close from throwing out of the destructor.
  boost::system::error_code ignored;
  socket.close(ignored);
}

void ControlConnection::Prepare() {
  boost::system::error_code ignored;
  // The socket itself never blocks; reads still do, because Asio polls for
  // them, while writes poll with a time limit of their own.
  socket.native_non_blocking(true, ignored);
  // Options that cannot be set are ignored; the connection then works without them.
  socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  // A reply is one small write: without this it waits for the peer's delayed acknowledgement.
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  ApplyKeepAlive(socket.native_handle());
}

// Nothing is returned once the socket is no longer connected, so callers must be ready for a
// missing address.
std::optional<std::string> ControlConnection::PeerAddress() const {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint.address().to_string(ec);
}

std::optional<std::string> ControlConnection::LocalAddress() const {
  boost::system::error_code ec;
  const auto endpoint = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint.address().to_string(ec);
}

// The bound starts when the lock is held, so time spent waiting for another writer is not counted.
// On success ec is left as it was.
bool ControlConnection::WriteAll(std::string_view text, boost::system::error_code& ec,
                                 std::chrono::milliseconds bound) {
  std::lock_guard lock(writeMutex);
  if (!socket.is_open()) {
    ec = boost::asio::error::bad_descriptor;
    return false;
  }
  const auto handle = socket.native_handle();
  const auto deadline = Clock::now() + bound;
  while (!text.empty()) {
    const long sent = SendSome(handle, text.data(), text.size());
    if (sent > 0) {
      // A send may take only part of the text; the next turn goes on with the rest.
      text.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && Interrupted()) continue;
    if (sent == 0 || !WouldBlock()) {
      ec = LastSocketError();
      return false;
    }
    // Rounded up, so that a remainder of 0.4 ms still waits 1 ms and does not count as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // A wait that ends early without the socket being writable is no time-out: the loop tries
    // again until the deadline has really passed.
    if (left.count() <= 0 || (!WaitWritable(handle, left) && Clock::now() >= deadline)) {
      // Possible while holding the write lock, because Shutdown does not take it.
      Shutdown();
      ec = boost::asio::error::timed_out;
      return false;
    }
  }
  return true;
}

std::size_t ControlConnection::ReadSome(char* data, std::size_t size, boost::system::error_code& ec) {
  while (!shutDown.load()) {
    // Bounds how long a shutdown can go unnoticed where it does not wake the wait: one turn of 250
    // ms.
    if (WaitReadable(socket.native_handle(), READ_WAIT_TURN)) {
      return socket.read_some(boost::asio::buffer(data, size), ec);
    }
  }
  ec = boost::asio::error::shut_down;
  return 0;
}

void ControlConnection::Shutdown() {
  // Set before the socket call, so that a reader woken by the shutdown already finds it. No lock
  // is taken, since a writer may hold it for its whole bound.
  shutDown.store(true);
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
}

void ControlConnection::Close() {
  // Waits for a write in progress; a later one finds the socket closed and fails with
  // bad_descriptor.
  std::lock_guard lock(writeMutex);
  boost::system::error_code ignored;
  socket.close(ignored);
}
