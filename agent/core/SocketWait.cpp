/*
 * Waits for one socket event through the platform's poll call: the public functions pick the event
 * flag, and WaitFor does the waiting and turns the result into a bool.
 */
#include "SocketWait.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>

#include <cerrno>
#endif

namespace {

bool WaitFor(NativeSocketHandle handle, short events, std::chrono::milliseconds timeout) {
  const int ms = static_cast<int>(timeout.count());
#ifdef _WIN32
  WSAPOLLFD fd{handle, events, 0};
  // Zero is a timeout and a negative result an error; both give false.
  return WSAPoll(&fd, 1, ms) > 0;
#else
  pollfd fd{handle, events, 0};
  int ready;
  // A signal ends poll with EINTR, which is no timeout, so the wait starts again.
  do {
    ready = ::poll(&fd, 1, ms);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
#endif
}

}  // namespace

#ifdef _WIN32
bool WaitReadable(NativeSocketHandle handle, std::chrono::milliseconds timeout) {
  return WaitFor(handle, POLLRDNORM, timeout);
}
bool WaitWritable(NativeSocketHandle handle, std::chrono::milliseconds timeout) {
  return WaitFor(handle, POLLWRNORM, timeout);
}
#else
bool WaitReadable(NativeSocketHandle handle, std::chrono::milliseconds timeout) {
  return WaitFor(handle, POLLIN, timeout);
}
bool WaitWritable(NativeSocketHandle handle, std::chrono::milliseconds timeout) {
  return WaitFor(handle, POLLOUT, timeout);
}
#endif
