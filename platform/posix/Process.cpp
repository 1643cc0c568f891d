#include "platform/Process.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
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

namespace {

// Marks every descriptor from 3 up close-on-exec where close_range is missing:
// by the list in /proc/self/fd, read with bare system calls (this runs between
// fork and exec). 0, or the errno that stopped it.
int MarkDescriptorsCloseOnExecByList() {
  const int list = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list < 0) return errno;
  alignas(8) char entries[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, list, entries, sizeof entries);
    if (got < 0) {
      const int error = errno;
      ::close(list);
      return error;
    }
    if (got == 0) break;
    for (long offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
      offset += entry->d_reclen;
      int fd = 0;
      const char* digit = entry->d_name;
      if (*digit < '0' || *digit > '9') continue;  // "." and ".."
      for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
      if (fd < 3 || fd == list) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
      if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
        const int error = errno;
        ::close(list);
        return error;
      }
    }
  }
  ::close(list);
  return 0;
}

// The started program begins as one started from the shell on Windows does:
// default signal handling with nothing blocked, normal scheduling (not the
// audio thread's real-time class), standard files on /dev/null and none of the
// caller's descriptors (a program that outlives its starter, the agent started
// from an audio host, must not hold the host's files, sockets or pipes). The
// others are marked close-on-exec rather than closed, so that the report still
// reaches the caller when the exec fails. 0, or the errno of the failed step.
int PrepareProgramProcess(int devNull) {
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return errno;
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  // Signals that cannot be changed (SIGKILL, SIGSTOP, the C library's own) refuse quietly.
  for (int number = 1; number < NSIG; ++number) ::sigaction(number, &defaults, nullptr);
  sched_param normal{};
  if (::sched_setscheduler(0, SCHED_OTHER, &normal) != 0) return errno;
  for (int standard = 0; standard < 3; ++standard) {
    const int result = standard == devNull ? ::fcntl(standard, F_SETFD, 0) : ::dup2(devNull, standard);
    if (result < 0) return errno;
  }
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return 0;
  return MarkDescriptorsCloseOnExecByList();
}

void Report(int fd, int error) {
  ssize_t ignored = ::write(fd, &error, sizeof error);
  (void)ignored;
}

}  // namespace

// The program runs in a grandchild that belongs to no one here (its parent ends
// at once and is reaped), so no zombie stays behind in the caller's process. A
// pipe closed on exec tells whether the program really started. Between fork
// and exec only async-signal-safe calls are made.
StartResult StartProgram(const std::string& path, ShowMode) {
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return {false, errno};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    ::close(devNull);
    return {false, error};
  }
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(devNull);
    ::close(report[0]);
    ::close(report[1]);
    return {false, error};
  }
  if (child == 0) {
    ::close(report[0]);
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::setsid();
      if (const int error = PrepareProgramProcess(devNull); error != 0) {
        Report(report[1], error);
        ::_exit(127);
      }
      ::execv(path.c_str(), argv);
      Report(report[1], errno);
      ::_exit(127);
    }
    if (grandchild < 0) Report(report[1], errno);
    ::_exit(0);
  }
  ::close(devNull);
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
