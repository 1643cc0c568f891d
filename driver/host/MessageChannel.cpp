/*
 * Turns a stream socket into whole requests: a fixed header is read and checked first, then the
 * input whose length it announces. Both reads go through one loop that gathers pieces, collects
 * the control data of each and compares its sender with that of the first. They share one Request,
 * so the sender and a passed descriptor carry over from header to input, and one absolute
 * deadline, so a slow peer gains no time by sending in bits.
 */
#include "MessageChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wendrix::host {
namespace {

namespace wire = platform::posix::wire;

constexpr std::size_t kMaxPassedFds = 4;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// False when the deadline passes before the connection has something to read.
bool ReadableBy(int fd, const Deadline& deadline) {
  // Without a deadline nothing is polled, and the receive itself may block.
  if (!deadline) return true;
  for (;;) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired. The rest is
    // computed anew after each interrupted poll.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left.count()));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // a failure is the read's to report
  }
}

// Reads exactly length bytes; every piece must carry the same sender's
// credentials, so that a message is never put together from two processes.
ReadResult ReadExactly(int fd, void* buffer, std::size_t length, Request* request, bool first,
                       const Deadline& deadline, std::string* problem) {
  auto* at = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    if (!ReadableBy(fd, deadline)) return ReadResult::TimedOut;
    iovec part{at + done, length - done};
    // Zeroed because the walk below also runs after a failed receive, and must then find no
    // SOL_SOCKET header.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxPassedFds)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    bool haveCredentials = false;
    ucred credentials{};
    // Control data is handled before the result is judged, so descriptors that came with a
    // rejected piece are still kept in the request or closed, not leaked.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
        std::memcpy(&credentials, CMSG_DATA(c), sizeof(ucred));
        haveCredentials = true;
      } else if (c->cmsg_type == SCM_RIGHTS) {
        // The payload length gives the count: two 4-byte descriptors make 8 bytes, so 2. The first
        // is kept and the second closed and reported.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int passed;
          std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          if (request->passedFd < 0) {
            request->passedFd = passed;
          } else {
            close(passed);
            *problem = "more than one descriptor";
          }
        }
      }
    }
    if (got < 0) {
      *problem = std::string("receive failed: ") + std::strerror(errno);
      return ReadResult::Malformed;
    }
    // End of stream is a clean close only before the first header byte; after 10 bytes of a header
    // it is a short header.
    if (got == 0) {
      if (first && done == 0) return ReadResult::Closed;
      *problem = first ? "short header" : "input shorter than its length";
      return ReadResult::Malformed;
    }
    if ((message.msg_flags & MSG_CTRUNC) != 0) *problem = "truncated control data";
    // Also catches the second descriptor noted in the walk above, which relies on ReadRequest
    // having cleared the text beforehand.
    if (!problem->empty()) return ReadResult::Malformed;
    // Linux attaches credentials only when SO_PASSCRED is set on the socket, and gives pid 0 for a
    // sender outside the reader's pid namespace.
    if (!haveCredentials || credentials.pid <= 0) {
      *problem = "no sender credentials";
      return ReadResult::Malformed;
    }
    if (first && done == 0) {
      request->pid = credentials.pid;
      request->uid = credentials.uid;
    } else if (credentials.pid != request->pid || credentials.uid != request->uid) {
      *problem = "one message from two senders";
      return ReadResult::Malformed;
    }
    done += static_cast<std::size_t>(got);
  }
  return ReadResult::Message;
}

}  // namespace

// The old request is overwritten without closing its passedFd, so the caller must have taken or
// closed it. A result other than Message can also leave a descriptor there for the caller to
// close.
ReadResult ReadRequest(int fd, Request* request, std::string* problem, Deadline deadline) {
  *request = Request{};
  problem->clear();
  ReadResult result =
      ReadExactly(fd, &request->header, sizeof(request->header), request, true, deadline, problem);
  if (result != ReadResult::Message) return result;
  const auto& header = request->header;
  if (header.magic != wire::REQUEST_MAGIC) {
    *problem = "not a request";
  } else if (header.operation < static_cast<std::uint32_t>(wire::Operation::Open) ||
             header.operation > static_cast<std::uint32_t>(wire::Operation::Control)) {
    *problem = "unknown operation " + std::to_string(header.operation);
  } else if (header.inputLength > wire::MAX_INPUT_LENGTH) {
    *problem = "input of " + std::to_string(header.inputLength) + " bytes";
  } else if (header.outputLength > wire::MAX_OUTPUT_LENGTH) {
    *problem = "output of " + std::to_string(header.outputLength) + " bytes";
  }
  if (!problem->empty()) return ReadResult::Malformed;
  // Sized only after the length passed its bound, so a header alone cannot demand a larger
  // allocation.
  request->input.resize(header.inputLength);
  if (header.inputLength == 0) return ReadResult::Message;
  return ReadExactly(fd, request->input.data(), header.inputLength, request, false, deadline, problem);
}

bool SendReply(int fd, const wire::ReplyHeader& header, const void* output, int passFd) {
  return wire::SendMessage(fd, &header, sizeof(header), output, header.outputLength, passFd);
}

}  // namespace wendrix::host
