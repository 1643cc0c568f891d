#pragma once

#include <cstdint>

namespace platform::posix {

// The device backend of this process learns of handles of a device file taken
// by duplication and of handles closed; false when the file is gone.
bool AttachDeviceFile(std::uint64_t fileId);
void DetachDeviceFile(std::uint64_t fileId);

}  // namespace platform::posix
