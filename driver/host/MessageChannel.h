#pragma once
// The host's end of one connection: whole requests with their sender's
// credentials in, replies (with a descriptor to pass) out. Whatever does not
// follow the framing of DeviceSocketWire.h is reported as malformed, with the
// reason; the caller closes the connection.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DeviceSocketWire.h"

namespace wendrix::host {

struct Request {
  platform::posix::wire::RequestHeader header{};
  std::vector<std::uint8_t> input;
  pid_t pid = 0;  // the sender, from the credentials of the message
  uid_t uid = 0;
  int passedFd = -1;  // a descriptor that rode along; the receiver owns it
};

enum class ReadResult { Message, Closed, Malformed, TimedOut };

// Closed: the peer ended the connection between messages. TimedOut: the whole
// message had not come by the deadline (when one is given).
ReadResult ReadRequest(int fd, Request* request, std::string* problem,
                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// False when the peer is gone.
bool SendReply(int fd, const platform::posix::wire::ReplyHeader& header, const void* output, int passFd = -1);

}  // namespace wendrix::host
