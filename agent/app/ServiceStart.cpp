/*
 * Builds the shell line that starts the service; nothing is run here. On Windows the line is fixed
 * and the folder is ignored. Elsewhere the folder of the loaded module is looked up first, and an
 * executable found there wins over the bare program name.
 */
#include "ServiceStart.h"

#ifndef _WIN32
#include <unistd.h>

#include <filesystem>

#include "platform/Process.h"
#endif

namespace kemvo {

#ifdef _WIN32

std::string ServiceStartCommand() { return "net start Wendrix"; }

std::string ServiceStartCommandIn(const std::string&) { return ServiceStartCommand(); }

#else

namespace {

constexpr const char* HOST_PROGRAM = "wendrix-host";
constexpr const char* START_SWITCH = " --start";

// Single quotes keep every byte literal; a quote inside ends, escapes and reopens.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    // For example, it's becomes 'it'\''s', which the shell joins into one word again.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

std::string ServiceStartCommandIn(const std::string& moduleFolder) {
  if (!moduleFolder.empty()) {
    const std::string beside = (std::filesystem::path(moduleFolder) / HOST_PROGRAM).string();
    if (::access(beside.c_str(), X_OK) == 0) {
      return ShellQuoted(beside) + START_SWITCH;
    }
  }
  return std::string(HOST_PROGRAM) + START_SWITCH;
}

std::string ServiceStartCommand() {
  const auto module = platform::ModulePath(reinterpret_cast<const void*>(&ServiceStartCommand));
  // A module that cannot be found gives an empty folder, which leads to the bare name.
  const std::string folder =
      module ? std::filesystem::path(*module).parent_path().string() : std::string();
  return ServiceStartCommandIn(folder);
}

#endif

}  // namespace kemvo
