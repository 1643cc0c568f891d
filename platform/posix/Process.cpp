#include "platform/Process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

// The program runs in a grandchild that belongs to no one here (its parent ends
// at once and is reaped), so no zombie stays behind in the caller's process. A
// pipe closed on exec tells whether the program really started. Between fork
// and exec only async-signal-safe calls are made.
StartResult StartProgram(const std::string& path, ShowMode) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {false, errno};
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return {false, error};
  }
  if (child == 0) {
    ::close(report[0]);
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::setsid();
      // Like a program started from the shell on Windows, it inherits none of
      // the caller's handles: a program that outlives its starter (the agent,
      // started from an audio host) must not hold the host's files and sockets.
      // Marked close-on-exec rather than closed, so that the report still
      // reaches the caller when the exec fails.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execv(path.c_str(), argv);
      const int error = errno;
      ssize_t ignored = ::write(report[1], &error, sizeof error);
      (void)ignored;
      ::_exit(127);
    }
    if (grandchild < 0) {
      const int error = errno;
      ssize_t ignored = ::write(report[1], &error, sizeof error);
      (void)ignored;
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) return {false, error};
  return {true, 0};
}

bool RaiseProcessToRealTime() { return false; }

bool RaiseThreadToTimeCritical() {
  sched_param parameters{};
  parameters.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

ProAudioTask::ProAudioTask() {
  sched_param previous{};
  if (pthread_getschedparam(pthread_self(), &previousPolicy_, &previous) != 0) return;
  previousPriority_ = previous.sched_priority;
  sched_param parameters{};
  parameters.sched_priority = sched_get_priority_max(SCHED_FIFO);
  joined_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
}

ProAudioTask::~ProAudioTask() {
  if (!joined_) return;
  sched_param previous{};
  previous.sched_priority = previousPriority_;
  pthread_setschedparam(pthread_self(), previousPolicy_, &previous);
}

}  // namespace platform
