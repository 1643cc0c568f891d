#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The id of the calling process, as the system numbers processes.
std::uint32_t CurrentProcessId();

// Full path of the calling process's executable file.
std::optional<std::string> ExecutablePath();

// Full path of the module (program or library) that holds the given address,
// for a library that wants to find files beside itself.
std::optional<std::string> ModulePath(const void* addressInModule);

}  // namespace platform
