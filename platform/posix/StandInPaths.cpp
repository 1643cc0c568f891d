#include "platform/StandInPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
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
bool HoldsPrivateFolders(const std::string& folder, std::string& reason) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    reason = folder + " is missing";
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    reason = folder + " is not a real folder";
    return false;
  }
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    reason = folder + " belongs to another user";
    return false;
  }
  if ((info.st_mode & S_IWOTH) != 0 && (info.st_mode & S_ISVTX) == 0) {
    reason = folder + " is writable by all without the sticky bit";
    return false;
  }
  return true;
}

// base/relative, each missing part made with mode 0700 only after its parent
// passed HoldsPrivateFolders, and each part that is there checked the same way.
// Empty, with the reason, when a part is refused.
std::string SafeFolderBelow(const std::string& base, std::string_view relative, std::string& reason) {
  if (base.empty() || base.front() != '/') {
    reason = "no absolute base folder";
    return {};
  }
  std::string folder = base;
  if (!HoldsPrivateFolders(folder, reason)) return {};
  while (!relative.empty()) {
    const std::size_t cut = relative.find('/');
    const std::string_view part = relative.substr(0, cut);
    relative = cut == std::string_view::npos ? std::string_view() : relative.substr(cut + 1);
    if (part.empty()) continue;
    folder += "/" + std::string(part);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      reason = folder + " cannot be made";
      return {};
    }
    if (!HoldsPrivateFolders(folder, reason)) return {};
  }
  return folder;
}

// KEMVO_ROOT, made (0700) when missing; empty when it is not set.
std::string MadeRoot() {
  std::string root = Environment("KEMVO_ROOT");
  if (!root.empty()) MakePrivateFolders(root);
  return root;
}

// Whether the folder is this user's alone: ours, and closed to everyone else.
bool Private(const std::string& folder, std::string& reason) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    reason = folder + " is not private to this user";
    return false;
  }
  return true;
}

}  // namespace

void ReportStandInProblem(const std::string& line) {
  static std::mutex lock;
  static std::set<std::string> reported;
  std::lock_guard<std::mutex> guard(lock);
  if (!reported.insert(line).second) return;
  std::fprintf(stderr, "kemvo: %s\n", line.c_str());
}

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

std::string UserStateFolder(std::string_view leaf) {
  std::string reason;
  const std::string root = MadeRoot();
  std::string folder =
      root.empty() ? SafeFolderBelow(Environment("HOME"), ".local/state/kemvo/" + std::string(leaf), reason)
                   : SafeFolderBelow(root, "state/" + std::string(leaf), reason);
  if (!folder.empty() && Private(folder, reason)) return folder;
  ReportStandInProblem("error: state folder refused: " + reason);
  return {};
}

std::string RuntimeFolder() {
  std::string reason;
  std::string folder;
  if (const std::string root = MadeRoot(); !root.empty()) {
    folder = SafeFolderBelow(root, "run", reason);
  } else if (const std::string runtime = Environment("XDG_RUNTIME_DIR"); !runtime.empty()) {
    folder = SafeFolderBelow(runtime, "kemvo", reason);
  } else {
    // Never under /tmp, where another user could make the folder first.
    folder = SafeFolderBelow(Environment("HOME"), ".local/state/kemvo/run", reason);
  }
  // A folder that another user made (or opened up) would let him meddle with
  // our objects: refuse it.
  if (!folder.empty() && Private(folder, reason)) return folder;
  ReportStandInProblem("error: runtime folder refused: " + reason);
  return {};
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
