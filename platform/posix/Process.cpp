#include "platform/Process.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

namespace platform {

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::string> ExecutablePath() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return std::nullopt;
  return std::string(path, static_cast<std::size_t>(length));
}

std::optional<std::string> ModulePath(const void* addressInModule) {
  Dl_info info{};
  if (::dladdr(addressInModule, &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
  char* resolved = ::realpath(info.dli_fname, nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string path(resolved);
  ::free(resolved);
  return path;
}

}  // namespace platform
