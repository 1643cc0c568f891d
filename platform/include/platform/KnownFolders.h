#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace platform {

// The folder separator of the platform's paths ("\\" on Windows, "/" elsewhere).
const char* PathSeparator();

// The all-users Documents folder, where both logs live. On Windows the Public
// Documents folder; on Linux $KEMVO_ROOT/documents, or /var/tmp/kemvo (sticky and
// writable by all, as the Public folder is), created on demand. The Linux
// folder is used only when it is a real folder, sticky, owned by the system or
// by this user; otherwise the logs go to a folder of the user's own
// (UserStateFolder "documents"), said in a warning line on standard error.
// Empty when no folder can be found or made.
std::optional<std::string> AllUsersDocumentsFolder();

// Opens a log file to append to (emptied first with truncate), creating it when
// missing, in text mode. On Linux only a regular file is opened, and never
// through a link: another user cannot point our log at a file of his choosing.
// Null when it cannot be opened.
std::FILE* OpenLogFile(const std::string& path, bool truncate);

}  // namespace platform
