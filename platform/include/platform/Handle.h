#pragma once

#include <cstdint>
#include <utility>

namespace platform {

// A handle of an OS object, valid only in the process that created, opened or
// duplicated it: on Windows the handle value of the calling process; on Linux
// an entry of the session's object table, held by one process. Another process
// reaches the object only through DuplicateFromProcess, which takes the value
// that the holder uses (read from a shared section, say).
using Handle = std::uint64_t;
inline constexpr Handle NO_HANDLE = 0;

// Closes one handle. False when it was no open handle.
bool CloseObject(Handle handle);

// Owns one handle and closes it when it goes.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(Handle handle) : handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.Release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { Reset(); }

  Handle Get() const { return handle_; }
  explicit operator bool() const { return handle_ != NO_HANDLE; }
  Handle Release() { return std::exchange(handle_, NO_HANDLE); }
  void Reset(Handle handle = NO_HANDLE) {
    if (handle_ != NO_HANDLE) CloseObject(handle_);
    handle_ = handle;
  }

 private:
  Handle handle_ = NO_HANDLE;
};

}  // namespace platform
