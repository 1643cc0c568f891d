#include "platform/Process.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace platform {

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

constexpr std::string_view kDeleted = " (deleted)";

// The file of the mapping that holds the address, as /proc/self/maps names it
// (" (deleted)" added when the file was removed or another took its name).
std::optional<std::string> MappedFile(const void* address) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return std::nullopt;
  const auto where = reinterpret_cast<std::uintptr_t>(address);
  std::optional<std::string> file;
  char line[PATH_MAX + 128];
  while (!file && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0, end = 0;
    int pathAt = 0;
    if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &pathAt) < 2 || pathAt == 0) continue;
    if (where < start || where >= end) continue;
    std::string path(line + pathAt);
    if (!path.empty() && path.back() == '\n') path.pop_back();
    file = path;
  }
  std::fclose(maps);
  return file;
}

}  // namespace

// /proc/self/exe names the program even after a relative start and a chdir.
// When its file was removed or another file took its name, the kernel gives
// the old name with " (deleted)": no path of ours then, rather than one that
// names another file or none.
std::optional<std::string> ExecutablePath() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return std::nullopt;
  const std::string text(path, static_cast<std::size_t>(length));
  struct stat running {};
  struct stat named {};
  if (::stat("/proc/self/exe", &running) != 0 || ::stat(text.c_str(), &named) != 0) return std::nullopt;
  if (running.st_dev != named.st_dev || running.st_ino != named.st_ino) return std::nullopt;
  return text;
}

// The main program is found as ExecutablePath finds it (the loader knows it
// only by argv[0]); a library by the file mapped at the address, never by a
// name that another file has taken since.
std::optional<std::string> ModulePath(const void* addressInModule) {
  Dl_info info{};
  link_map* module = nullptr;
  if (::dladdr1(addressInModule, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0 ||
      module == nullptr) {
    return std::nullopt;
  }
  if (module->l_name == nullptr || module->l_name[0] == '\0') return ExecutablePath();
  const std::optional<std::string> path = MappedFile(addressInModule);
  if (!path || path->empty() || path->front() != '/' || path->ends_with(kDeleted)) return std::nullopt;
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
