/*
 * Opens a device by path, sends it control requests that return the driver's own status, and
 * supplies the event used to wait for received data. The event functions are thin wrappers over
 * the general wait and close calls.
 */
#include "platform/DeviceClient.h"

#include <windows.h>
#include <winternl.h>

#include "Win32Text.h"

namespace platform {

Handle OpenDevice(std::string_view path) {
  HANDLE file =
      CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  return file == INVALID_HANDLE_VALUE ? NO_HANDLE : FromNative(file);
}

// The native call, because DeviceIoControl keeps only a Win32 error and drops
// the driver's NTSTATUS.
DeviceReply DeviceControl(Handle device, std::uint32_t code, const void* input, std::uint32_t inputLength,
                          void* output, std::uint32_t outputLength) {
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = NtDeviceIoControlFile(ToNative(device), nullptr, nullptr, nullptr, &io, code,
                                                const_cast<void*>(input), inputLength, output, outputLength);
  DeviceReply reply;
  reply.status = status;
  // Only codes with both top bits set are errors; a warning such as 0x80000005 keeps its byte
  // count.
  const bool error = static_cast<std::uint32_t>(status) >= 0xC0000000u;
  reply.information = error ? 0 : static_cast<std::uint32_t>(io.Information);
  return reply;
}

// Auto-reset and initially unset: one successful wait consumes the signal.
Handle CreateReceiveEvent() { return FromNative(CreateEventW(nullptr, FALSE, FALSE, nullptr)); }

WaitStatus WaitReceiveEvent(Handle event, std::uint32_t timeoutMs) { return WaitForObject(event, timeoutMs); }

bool CloseReceiveEvent(Handle event) { return CloseObject(event); }

}  // namespace platform
