#pragma once
// The user side: simulated processes that open the control device, send it
// control requests, duplicate and close handles, and create and wait on
// events. A call made through a UserProcess runs on the calling OS thread as
// a thread of that simulated process, as a system call does on Windows.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kplat/Kernel.h"

namespace kplat::model {

using Handle = std::uint64_t;
constexpr std::uint32_t kInfiniteWait = ~0u;

// Status and information of a completed request. Output is copied back (at
// most the output length) only when the status is not an error; the
// information is reported even when there was no output buffer, and is 0 when
// the status is an error.
struct IoResult {
  NTSTATUS status;
  std::uint64_t information;
};

// A request sent without waiting for it.
class PendingIo {
 public:
  virtual ~PendingIo() = default;
  virtual bool Done() const = 0;
  // Waits (on the model's clock); false on time-out.
  virtual bool Wait(std::uint32_t timeoutMs = kInfiniteWait) = 0;
  virtual IoResult Result() const = 0;
};

class UserProcess {
 public:
  explicit UserProcess(std::string name, bool admin = false);
  ~UserProcess();  // exits the process when it has not exited yet
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;

  std::uint32_t Id() const;
  PEPROCESS Kernel() const;

  // Runs fn at PASSIVE_LEVEL as a thread of this process.
  void Run(const std::function<void()>& fn);

  // "\\.\<link>[\tail]" or "\Device\<name>[\tail]".
  NTSTATUS Open(std::u16string_view path, Handle* handle);
  NTSTATUS Close(Handle handle);
  NTSTATUS DuplicateHandle(Handle source, UserProcess& target, Handle* duplicate);

  IoResult DeviceIoControl(Handle handle, ULONG code, const void* input, std::size_t inputLength,
                           void* output, std::size_t outputLength);
  // The buffers must stay valid until the request has completed.
  std::shared_ptr<PendingIo> DeviceIoControlAsync(Handle handle, ULONG code, const void* input,
                                                  std::size_t inputLength, void* output,
                                                  std::size_t outputLength);
  IoResult Read(Handle handle, void* buffer, std::size_t length);
  IoResult Write(Handle handle, const void* buffer, std::size_t length);

  NTSTATUS CreateEvent(bool manualReset, bool initialState, Handle* handle,
                       ACCESS_MASK access = EVENT_ALL_ACCESS);
  // An auto-reset event of this process whose every set also signals eventFd
  // (an eventfd, taken over): the event of a process outside the model.
  NTSTATUS CreateSignallingEvent(int eventFd, Handle* handle);
  NTSTATUS SetEvent(Handle handle);
  NTSTATUS ResetEvent(Handle handle);
  // STATUS_SUCCESS when signalled, STATUS_TIMEOUT otherwise.
  NTSTATUS WaitForEvent(Handle handle, std::uint32_t timeoutMs);

  // Exit notification, handle rundown, and the check that no user mapping is left.
  void Exit();
  bool Exited() const;

  // User mappings the driver has made in this process.
  std::size_t MappingCount() const;
  bool IsMapped(const void* address, std::size_t length) const;

  // The user mapping whose user address is userAddress, as shared memory that
  // another OS process can map: a new descriptor of it (the caller closes it),
  // the mapped range in it, where the user address lies in that range, and a
  // number no other mapping of the session has.
  struct SharedMapping {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t userOffset = 0;
    std::uint64_t serial = 0;
  };
  bool ShareMapping(std::uint64_t userAddress, SharedMapping* mapping) const;

 private:
  PEPROCESS process_;
};

}  // namespace kplat::model
