#pragma once
// Loading and unloading a driver on the model, and what its control device
// looks like from outside.

#include <string>

#include "kplat/Kernel.h"

namespace kplat::model {

// Tags under which the framework's own objects are counted; FailAllocation
// with one of them makes the matching creation fail with
// STATUS_INSUFFICIENT_RESOURCES.
constexpr ULONG kWdfDriverTag = PoolTag("WdfV");
constexpr ULONG kWdfDeviceInitTag = PoolTag("WdfI");
constexpr ULONG kWdfDeviceTag = PoolTag("WdfD");
constexpr ULONG kWdfQueueTag = PoolTag("WdfQ");

// Calls the driver's entry in the system process at PASSIVE_LEVEL with the
// service's registry path. A failed load is cleaned up as the framework does.
NTSTATUS LoadDriver(DRIVER_INITIALIZE* entry);
// The driver's unload callback, then the framework deletes the control device
// and its queues (parked requests are cancelled). Files must be closed first.
void UnloadDriver();
bool DriverLoaded();

struct ControlDeviceInfo {
  std::u16string name;
  std::u16string symbolicLink;
  std::u16string securityDescriptor;
  WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoUndefined;
  bool parallelDefaultQueue = false;
  bool initialized = false;  // WdfControlFinishInitializing was called
  std::size_t fileContextSize = 0;
};
// False when no control device exists.
bool ControlDevice(ControlDeviceInfo* info);

// Request records the framework model holds: the requests not completed yet
// and the most recently completed ones, kept to catch a second completion.
std::size_t RequestsHeld();

}  // namespace kplat::model
