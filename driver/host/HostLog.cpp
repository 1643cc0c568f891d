#include "HostLog.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/KnownFolders.h"

namespace wendrix::host {
namespace {

std::mutex gLogMutex;
std::FILE* gLogFile = nullptr;

}  // namespace

void OpenHostLog() {
  const auto folder = platform::AllUsersDocumentsFolder();
  if (!folder) {
    HostLog("no log file: the documents folder cannot be had");
    return;
  }
  const std::string path = *folder + platform::PathSeparator() + HOST_LOG_FILE_NAME;
  std::FILE* file = platform::OpenLogFile(path, false);
  if (file == nullptr) {
    HostLog("no log file: cannot open " + path);
    return;
  }
  std::lock_guard lock(gLogMutex);
  if (gLogFile != nullptr) std::fclose(gLogFile);
  gLogFile = file;
}

void HostLog(const std::string& line) {
  std::lock_guard lock(gLogMutex);
  std::fprintf(stderr, "wendrix-host: %s\n", line.c_str());
  if (gLogFile == nullptr) return;
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  std::fprintf(gLogFile, "%s [%d] %s\n", stamp, static_cast<int>(getpid()), line.c_str());
  std::fflush(gLogFile);
}

}  // namespace wendrix::host
