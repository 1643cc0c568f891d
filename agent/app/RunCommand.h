#pragma once
// Runs one command hidden through the system's command interpreter, as the agent
// (at exit) and the ASIO driver (first process of the session) do to start the
// kernel service. Shared by both deliverables.

#include <cstddef>
#include <string>

namespace kemvo {

// The longest interpreter command line that is run; a longer one is refused, never cut.
inline constexpr std::size_t MAX_COMMAND_LINE_LENGTH = 2047;

// The full line that runs the command: the interpreter of the system directory
// by its full path, its run-one-command switch, then the command text.
// Empty when the system directory is unknown.
std::string InterpreterCommandLine(const std::string& command);

// Runs the command in the system directory (Windows) or "/" (Linux) with none of
// the caller's handles or descriptors beyond the standard ones, and waits for it
// without a time-out. True exactly when it ran and ended with exit code 0.
bool RunCommand(const std::string& command);

}  // namespace kemvo
