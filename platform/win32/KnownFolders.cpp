/*
 * Supplies the Windows path separator, the shared documents folder, or nullopt when the shell
 * cannot give it, and log files opened to truncate or append.
 */
#include "platform/KnownFolders.h"

#include <shlobj.h>
#include <windows.h>

namespace platform {

const char* PathSeparator() { return "\\"; }

std::optional<std::string> AllUsersDocumentsFolder() {
  char path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathA(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, SHGFP_TYPE_CURRENT, path))) {
    return std::nullopt;
  }
  return std::string(path);
}

std::FILE* OpenLogFile(const std::string& path, bool truncate) {
  return std::fopen(path.c_str(), truncate ? "w" : "a");
}

}  // namespace platform
