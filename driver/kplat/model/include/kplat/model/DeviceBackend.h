#pragma once
// Backs the OS layer's device client with the model in this OS process: the
// requests of this process reach the loaded driver as requests of one
// simulated process, and a receive event created through the device client is
// an event of that process, so the handle the driver gets means something to it.

#include <memory>

#include "kplat/model/User.h"
#include "platform/DeviceClient.h"

namespace kplat::model {

// process must outlive the backend.
std::shared_ptr<platform::DeviceBackend> MakeDeviceBackend(UserProcess& process);

}  // namespace kplat::model
