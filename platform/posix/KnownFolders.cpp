#include "platform/KnownFolders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace platform {

const char* PathSeparator() { return "/"; }

std::optional<std::string> AllUsersDocumentsFolder() {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (const char* root = std::getenv("KEMVO_ROOT"); root != nullptr && *root != '\0') {
    fs::path folder = fs::path(root) / "documents";
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) return std::nullopt;
    return folder.string();
  }
  const fs::path folder = "/var/tmp/kemvo";
  if (!fs::is_directory(folder, ec)) {
    if (::mkdir(folder.c_str(), 01777) != 0 && errno != EEXIST) return std::nullopt;
    ::chmod(folder.c_str(), 01777);  // mkdir applies the umask
  }
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder.string();
}

}  // namespace platform
