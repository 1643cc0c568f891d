/*
 * Prints a message and aborts when a kernel rule is broken, and keeps the per-thread state that
 * CheckMayBlock tests before a blocking call.
 */
#include "Fail.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace kplat::model::detail {

void Fail(const char* format, ...) {
  std::fputs("kplat: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

// Takes the tag's lowest byte first, so 0x206C644D gives "Mdl ". Bytes outside printable ASCII
// become '?', which keeps the result at four characters.
std::string TagName(ULONG tag) {
  std::string name;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    name += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return name;
}

ThreadState& Thread() {
  thread_local ThreadState state;
  return state;
}

void CheckMayBlock(const char* what) {
  const ThreadState& thread = Thread();
  if (!thread.held.empty()) Fail("spin lock held across a %s (%zu held)", what, thread.held.size());
  if (thread.irql >= DISPATCH_LEVEL) Fail("%s at DISPATCH_LEVEL", what);
}

}  // namespace kplat::model::detail
