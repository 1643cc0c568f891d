#include "HostLog.h"

#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

#include "platform/KnownFolders.h"

namespace wendrix::host {
namespace {

using Clock = std::chrono::steady_clock;

// Users whose budgets are kept before those that have nothing to report are dropped.
constexpr std::size_t kKeptBudgets = 256;

struct Budget {
  Clock::time_point windowStart;
  int written = 0;
  std::uint64_t leftOut = 0;
};

std::mutex gLogMutex;
std::FILE* gLogFile = nullptr;
std::string gLogPath;
std::map<uid_t, Budget> gBudgets;
int gCountTimer = -1;

// The file moves to its backup before it passes its size; when another user's
// file holds the backup's name, the log starts again empty instead. Only the
// file that the path still names is moved: a second host on the same path (one
// refused while this one serves) may have moved it already, and moving its new
// file would put that over the history. The path is then opened anew.
void RotateWhenFull() {
  struct stat held {};
  if (gLogFile == nullptr || fstat(fileno(gLogFile), &held) != 0 || held.st_size <= HOST_LOG_ROTATE_BYTES)
    return;
  struct stat named {};
  const bool ours =
      lstat(gLogPath.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
  std::fclose(gLogFile);
  const bool moved = ours && std::rename(gLogPath.c_str(), (gLogPath + ".bak").c_str()) == 0;
  gLogFile = platform::OpenLogFile(gLogPath, ours && !moved);
}

void WriteLocked(const std::string& line) {
  std::fprintf(stderr, "wendrix-host: %s\n", line.c_str());
  RotateWhenFull();
  if (gLogFile == nullptr) return;
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  std::fprintf(gLogFile, "%s [%d] %s\n", stamp, static_cast<int>(getpid()), line.c_str());
  std::fflush(gLogFile);
}

void ReportLeftOut(uid_t user, const Budget& budget) {
  if (budget.leftOut == 0) return;
  WriteLocked("left out " + std::to_string(budget.leftOut) + " more line(s) caused by user " +
              std::to_string(user));
}

// Budgets of users whose window has passed: their counts are written, then they go.
void DropPassedBudgets(Clock::time_point now) {
  for (auto it = gBudgets.begin(); it != gBudgets.end();) {
    if (now - it->second.windowStart < std::chrono::milliseconds(USER_LINE_WINDOW_MS)) {
      ++it;
      continue;
    }
    ReportLeftOut(it->first, it->second);
    it = gBudgets.erase(it);
  }
}

int CountTimer() {
  if (gCountTimer < 0) gCountTimer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  return gCountTimer;
}

// Set to the end of the first window with lines left out, or off. The steady
// clock is the monotonic one the timer runs on.
void SetCountTimer() {
  std::optional<Clock::time_point> first;
  for (const auto& [user, budget] : gBudgets) {
    if (budget.leftOut != 0 && (!first || budget.windowStart < *first)) first = budget.windowStart;
  }
  itimerspec when{};
  if (first) {
    const auto end = (*first + std::chrono::milliseconds(USER_LINE_WINDOW_MS)).time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(end);
    when.it_value.tv_sec = seconds.count();
    when.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(end - seconds).count();
  }
  timerfd_settime(CountTimer(), TFD_TIMER_ABSTIME, &when, nullptr);
}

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
  gLogPath = path;
}

void HostLog(const std::string& line) {
  std::lock_guard lock(gLogMutex);
  WriteLocked(line);
}

void HostLogFor(uid_t user, const std::string& line) {
  std::lock_guard lock(gLogMutex);
  const Clock::time_point now = Clock::now();
  if (gBudgets.size() >= kKeptBudgets) DropPassedBudgets(now);
  auto [found, added] = gBudgets.try_emplace(user, Budget{now});
  Budget& budget = found->second;
  if (!added && now - budget.windowStart >= std::chrono::milliseconds(USER_LINE_WINDOW_MS)) {
    ReportLeftOut(user, budget);
    budget = Budget{now};
  }
  if (budget.written == USER_LINES_PER_WINDOW) {
    if (++budget.leftOut == 1) SetCountTimer();
    return;
  }
  ++budget.written;
  WriteLocked(line);
}

int HostLogCountTimer() {
  std::lock_guard lock(gLogMutex);
  return CountTimer();
}

void WriteEndedCounts() {
  std::lock_guard lock(gLogMutex);
  std::uint64_t expirations;
  (void)!read(gCountTimer, &expirations, sizeof(expirations));
  DropPassedBudgets(Clock::now());
  SetCountTimer();
}

void CloseHostLog() {
  std::lock_guard lock(gLogMutex);
  for (const auto& [user, budget] : gBudgets) ReportLeftOut(user, budget);
  gBudgets.clear();
  if (gLogFile != nullptr) std::fclose(gLogFile);
  gLogFile = nullptr;
  if (gCountTimer >= 0) close(gCountTimer);
  gCountTimer = -1;
}

}  // namespace wendrix::host
