#pragma once
// The command that starts the kernel service, shared by the agent (at exit) and
// the ASIO driver (first process of the session); both run it with RunCommand.

#include <string>

namespace kemvo {

// Windows: "net start Wendrix". Linux: the stand-in service, `wendrix-host --start`,
// taken from the folder of the module that calls this (the agent program or the
// ASIO driver library) when it is there, else found on PATH.
std::string ServiceStartCommand();

// The Linux line for a given module folder; exposed for tests. The folder is
// quoted for the shell, so no character of it can change what runs.
std::string ServiceStartCommandIn(const std::string& moduleFolder);

}  // namespace kemvo
