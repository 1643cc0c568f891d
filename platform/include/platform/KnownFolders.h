#pragma once

#include <optional>
#include <string>

namespace platform {

// The folder separator of the platform's paths ("\\" on Windows, "/" elsewhere).
const char* PathSeparator();

// The all-users Documents folder, where both logs live. On Windows the Public
// Documents folder; on Linux $KEMVO_ROOT/documents, or /var/tmp/kemvo (sticky and
// writable by all, as the Public folder is). The Linux folder is created on demand.
// Empty when the folder cannot be found or made.
std::optional<std::string> AllUsersDocumentsFolder();

}  // namespace platform
