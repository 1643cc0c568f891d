/*
 * Sends a header and an optional body over a socket as one gathered write, repeated from where the
 * last one stopped until every byte is out.
 */
#include "DeviceSocketWire.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform::posix::wire {

bool SendMessage(int fd, const void* header, std::size_t headerLength, const void* body,
                 std::size_t bodyLength, int passFd) {
  iovec parts[2] = {{const_cast<void*>(header), headerLength}, {const_cast<void*>(body), bodyLength}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = bodyLength != 0 ? 2 : 1;
  if (passFd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &passFd, sizeof(int));
  }
  while (message.msg_iovlen != 0) {
    // With MSG_NOSIGNAL a closed peer shows as an error return instead of a SIGPIPE that could end
    // the process.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    // Nothing was sent in this case, so the retry still carries the descriptor.
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    message.msg_control = nullptr;  // the descriptor went with the first bytes
    message.msg_controllen = 0;
    auto left = static_cast<std::size_t>(sent);
    // Drops the parts sent whole: with a 32-byte header, a 100-byte body and 50 bytes sent, the
    // header goes and 18 are left, so the body resumes at byte 18 with 82 to go.
    while (message.msg_iovlen != 0 && left >= message.msg_iov[0].iov_len) {
      left -= message.msg_iov[0].iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen != 0) {
      message.msg_iov[0].iov_base = static_cast<char*>(message.msg_iov[0].iov_base) + left;
      message.msg_iov[0].iov_len -= left;
    }
  }
  return true;
}

}  // namespace platform::posix::wire
