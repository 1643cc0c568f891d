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
  // A folder that another user made (or opened up) would let that user meddle
  // with our objects: refuse it.
  if (::stat(folder.c_str(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    return {};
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
