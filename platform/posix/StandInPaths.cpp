#include "platform/StandInPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace platform {
namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string UnderRoot(std::string_view leaf) {
  const std::string root = Environment("KEMVO_ROOT");
  if (root.empty()) return {};
  return root + "/" + std::string(leaf);
}

// Whether no other user can swap a folder inside this one for his own: it is a
// real folder (not a link that its owner may point elsewhere later), owned by
// this user or the system, and open to others' writes only with the sticky bit.
bool HoldsPrivateFolders(const std::string& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
  return (info.st_mode & S_IWOTH) == 0 || (info.st_mode & S_ISVTX) != 0;
}

}  // namespace

std::string UserSettingsFolder() {
  if (std::string folder = UnderRoot("settings/user"); !folder.empty()) return folder;
  std::string config = Environment("XDG_CONFIG_HOME");
  if (config.empty()) config = Environment("HOME") + "/.config";
  return config + "/kemvo/settings";
}

std::string MachineSettingsFolder() {
  if (std::string folder = UnderRoot("settings/machine"); !folder.empty()) return folder;
  return "/var/lib/kemvo/settings";
}

std::string RuntimeFolder() {
  std::string folder = UnderRoot("run");
  if (folder.empty()) {
    std::string base = Environment("XDG_RUNTIME_DIR");
    if (base.empty()) base = "/tmp/kemvo-" + std::to_string(::getuid());
    folder = base + "/kemvo";
  }
  if (!MakePrivateFolders(folder)) return {};
  struct stat info {};
  // A folder that another user made (or opened up), or one that sits where
  // another user may replace it (a folder of "/tmp" that he made first), would
  // let that user meddle with our objects: refuse it.
  if (::stat(folder.c_str(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    return {};
  if (!HoldsPrivateFolders(folder.substr(0, folder.rfind('/')))) return {};
  return folder;
}

std::string DeviceFolder() {
  if (std::string folder = UnderRoot("device"); !folder.empty()) return folder;
  return "/run/wendrix";
}

bool MakePrivateFolders(const std::string& folder) {
  if (folder.empty()) return false;
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace platform
