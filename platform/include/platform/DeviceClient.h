#pragma once

// The user side of the control device "\\.\Wendrix\FileContext": open it, send
// control requests, hand its handle to another process, close it. On Windows
// these are the real file calls. On Linux the requests go to a DeviceBackend:
// the kernel model in the same process (tests), or wendrix-host across
// processes (one connection is one open file).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/Handle.h"
#include "platform/SyncObjects.h"

namespace platform {

inline constexpr const char* CONTROL_DEVICE_PATH = "\\\\.\\Wendrix\\FileContext";

// What a control request came back with: the driver's NTSTATUS and the bytes
// returned. As with buffered I/O, information counts the bytes the driver
// reports even without an output buffer, and the output buffer is written only
// when the status is not an error.
struct DeviceReply {
  std::int32_t status = 0;
  std::uint32_t information = 0;
  bool Succeeded() const { return status >= 0; }
};

// Status of a request that never reached a driver (no such open device file).
inline constexpr std::int32_t DEVICE_STATUS_INVALID_HANDLE = static_cast<std::int32_t>(0xC0000008);
// Status of a request on an open file whose device went away under it (the
// service stopped or restarted): the file stays dead, only a new open reaches
// the device again.
inline constexpr std::int32_t DEVICE_STATUS_DEVICE_REMOVED = static_cast<std::int32_t>(0xC00002B6);

// Opens the device for reading and writing, not shared: a new open file.
// NO_HANDLE when the device is not there.
Handle OpenDevice(std::string_view path);

// One synchronous control request on an open device file.
DeviceReply DeviceControl(Handle device, std::uint32_t code, const void* input, std::uint32_t inputLength,
                          void* output, std::uint32_t outputLength);

// A device handle is closed with CloseObject and handed to another process with
// DuplicateFromProcess (Process.h); every handle of one open file reaches the
// same file, and the driver cleans the file up when its last handle is closed.

// The receive event that the audio thread registers with the driver: an
// unnamed auto-reset event made by the device client, so that its handle means
// something to the driver that receives it in IOCTL_REGISTER_RX_EVENT (on Linux
// the backend's own event; on Windows an ordinary event handle). It is waited on
// and closed only through these calls. A wait on an event whose device went
// away returns WaitStatus::DeviceGone at once: it will never be set again.
Handle CreateReceiveEvent();
WaitStatus WaitReceiveEvent(Handle event, std::uint32_t timeoutMs);
bool CloseReceiveEvent(Handle event);

#ifndef _WIN32
// Linux only: where DeviceControl sends requests. Each method runs in the
// calling process, which is the requesting process of the driver.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  // A new open file of the device at path, with its first handle; the id names
  // the file to the backend in every process of the session. Empty when there is
  // no such device.
  virtual std::optional<std::uint64_t> Open(std::string_view path) = 0;
  // This process took one more handle of an open file, possibly one that another
  // process of the session opened (a duplicated handle). False when the file is
  // gone.
  virtual bool Attach(std::uint64_t fileId) = 0;
  // This process closed one handle of the file. The driver's cleanup runs when
  // no handle is left in any process; a process that ends drops its handles.
  virtual void Detach(std::uint64_t fileId) = 0;
  virtual DeviceReply Control(std::uint64_t fileId, std::uint32_t code, const void* input,
                              std::uint32_t inputLength, void* output, std::uint32_t outputLength) = 0;
  // The receive event: an auto-reset event, not set, whose value the driver
  // accepts as the event's handle.
  virtual std::optional<std::uint64_t> CreateEvent() = 0;
  virtual WaitStatus WaitEvent(std::uint64_t event, std::uint32_t timeoutMs) = 0;
  virtual void CloseEvent(std::uint64_t event) = 0;
};

// Linux only: installs the backend of this process (null: no device).
void SetDeviceBackend(std::shared_ptr<DeviceBackend> backend);
#endif

}  // namespace platform
