#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Handle.h"

namespace platform {

// The id of the calling process, as the system numbers processes.
std::uint32_t CurrentProcessId();

// Full path of the calling process's executable file.
std::optional<std::string> ExecutablePath();

// Full path of the module (program or library) that holds the given address,
// for a library that wants to find files beside itself.
std::optional<std::string> ModulePath(const void* addressInModule);

// Duplicates a handle that another process of the session holds into the calling
// process, with the same rights (a mutex, an event, a section or a device file:
// the copy reaches the same object). NO_HANDLE when that process or its handle
// is gone.
Handle DuplicateFromProcess(std::uint32_t sourceProcessId, Handle sourceHandle);

}  // namespace platform
