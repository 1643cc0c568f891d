#include "platform/KnownFolders.h"

#include <windows.h>
#include <shlobj.h>

namespace platform {

const char* PathSeparator() { return "\\"; }

std::optional<std::string> AllUsersDocumentsFolder() {
  char path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathA(nullptr, CSIDL_COMMON_DOCUMENTS, nullptr, SHGFP_TYPE_CURRENT, path))) {
    return std::nullopt;
  }
  return std::string(path);
}

}  // namespace platform
