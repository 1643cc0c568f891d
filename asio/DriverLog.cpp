#include "DriverLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>

#include "DriverLogFile.h"
#include "platform/KnownFolders.h"

namespace {

constexpr std::size_t kMessageChars = 1024;

#ifdef _WIN32
constexpr const char* kFallbackLogPath = "C:\\Users\\Public\\AsioKemvo_Log.log";
#else
// /var/tmp stands in for C:\Users\Public: writable by every user.
constexpr const char* kFallbackLogPath = "/var/tmp/AsioKemvo_Log.log";
#endif

// One per process: the callers of one process never interleave inside a line.
std::mutex logMutex;

std::string ComputeLogFilePath() {
  const auto folder = platform::AllUsersDocumentsFolder();
  if (!folder) return kFallbackLogPath;
  return *folder + platform::PathSeparator() + "AsioKemvo.log";
}

}  // namespace

std::string LogFilePath() {
  static const std::string path = ComputeLogFilePath();
  return path;
}

void WriteLog(const char* format, ...) {
  char message[kMessageChars] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);

  std::lock_guard lock(logMutex);
  // Callers include destructors and the host's calls: a line that cannot be
  // built for want of memory is lost, as one that cannot be written is.
  try {
    AppendLogLine(LogFilePath(), message);
  } catch (const std::bad_alloc&) {
  }
}
