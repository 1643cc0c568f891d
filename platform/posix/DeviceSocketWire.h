#pragma once
// The messages between the socket device backend and wendrix-host, one each
// way per request, over a Unix stream socket "<device folder>/Wendrix". A
// connection starts with Open, Attach or CreateEvent and then stands for that
// open file (Control messages follow) or that event (nothing follows). Every
// message carries its sender's credentials; the host answers each request of a
// connection before it reads the next one. A connection over the host's bounds
// is answered at once, before its first request is read, with the status of
// the bound met, and closed.

#include <cstddef>
#include <cstdint>

namespace platform::posix::wire {

inline constexpr const char* DEVICE_SOCKET_NAME = "Wendrix";

inline constexpr std::uint32_t REQUEST_MAGIC = 0x5844574B;  // "KWDX"

enum class Operation : std::uint32_t {
  Open = 1,         // input: the device path; reply value: the new file's id
  Attach = 2,       // fileId: an open file of the same user; reply value: the file id
  CreateEvent = 3,  // an eventfd rides along; reply value: the event's handle for the driver
  Control = 4,      // fileId, code, input, output length: one control request
};

// Bounds beyond which a request is malformed. The output bound admits the
// largest buffer the driver asks for (IOCTL_PROBE_BULK_BUFFER, 2,400,000 bytes).
inline constexpr std::uint32_t MAX_INPUT_LENGTH = 64 * 1024;
inline constexpr std::uint32_t MAX_OUTPUT_LENGTH = 4 * 1024 * 1024;

struct RequestHeader {
  std::uint32_t magic;
  std::uint32_t operation;
  std::uint32_t code;
  std::uint32_t inputLength;  // bytes that follow the header
  std::uint32_t outputLength;
  std::uint32_t reserved;
  std::uint64_t fileId;
};
static_assert(sizeof(RequestHeader) == 32);
static_assert(offsetof(RequestHeader, fileId) == 24);

// The reply carries a descriptor (SCM_RIGHTS) of shared memory to map.
inline constexpr std::uint32_t REPLY_HAS_MAPPING = 0x1;

struct ReplyHeader {
  std::int32_t status;
  std::uint32_t information;
  std::uint32_t outputLength;  // bytes that follow: the output copied back
  std::uint32_t flags;
  std::uint64_t value;
  // With REPLY_HAS_MAPPING: the range to map from the descriptor, where the
  // address handed to user code lies in it, and the mapping's number (equal
  // numbers: the same mapping, reported again).
  std::uint64_t mapOffset;
  std::uint64_t mapLength;
  std::uint64_t userOffset;
  std::uint64_t mapSerial;
};
static_assert(sizeof(ReplyHeader) == 56);
static_assert(offsetof(ReplyHeader, mapSerial) == 48);

// Sends a header and its body as one message, with passFd (when not -1) riding
// along with the first bytes; short writes and interruptions are continued.
// False when the peer is gone.
bool SendMessage(int fd, const void* header, std::size_t headerLength, const void* body,
                 std::size_t bodyLength, int passFd);

}  // namespace platform::posix::wire
