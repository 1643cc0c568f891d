#pragma once
// The device backend that reaches wendrix-host over its socket in the device
// folder: one connection per open file (more when requests of one file run at
// once), the ring memory mapped here from the descriptor the host passes, and
// the receive event an eventfd that the host signals.

#include <memory>

#include "platform/DeviceClient.h"

namespace platform::posix {

// A backend for the host serving the device folder; null when no socket is there.
std::shared_ptr<DeviceBackend> ServedDeviceBackend();

}  // namespace platform::posix
