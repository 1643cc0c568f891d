// The second process of the OS layer's contract tests. Each command does one
// thing to the objects named or handed over on its command line and reports
// through its exit code.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#ifndef _WIN32
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <iterator>
#endif

#include "ScopedTestRoot.h"
#include "platform/DeviceClient.h"
#include "platform/Process.h"
#include "platform/SharedSection.h"
#include "platform/SyncObjects.h"
#include "platform/WindowMessages.h"

namespace {

using namespace platform;

constexpr int kOk = 0;
constexpr int kUsage = 64;

Handle ParseHandle(const char* text) { return std::strtoull(text, nullptr, 10); }
std::uint32_t ParseNumber(const char* text) {
  return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

bool SetNamedEvent(const std::string& name) {
  OwnedHandle event(OpenEventToSet(name));
  return event && SetEventHandle(event.Get());
}

// Takes the mutex, says so, then waits to be killed while owning it.
int HoldMutex(const std::string& mutexName, const std::string& readyName) {
  const CreatedObject mutex = CreateOrOpenMutex(mutexName, false);
  if (mutex.handle == NO_HANDLE || WaitForObject(mutex.handle, 5000) != WaitStatus::Signaled) return 2;
  if (!SetNamedEvent(readyName)) return 3;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Exit 3 when the single-instance mutex already existed, 0 when this process made it.
int Instance(const std::string& mutexName) {
  const CreatedObject mutex = CreateOrOpenMutex(mutexName, true, ObjectAccess::Everyone);
  if (mutex.handle == NO_HANDLE) return 2;
  return mutex.alreadyExisted ? 3 : kOk;
}

int SetEventTimes(const std::string& name, std::uint32_t times) {
  OwnedHandle event(OpenEventToSet(name));
  if (!event) return 2;
  for (std::uint32_t i = 0; i < times; ++i) {
    if (!SetEventHandle(event.Get())) return 3;
  }
  return kOk;
}

// Opens the section, which must exist, checks the creator's mark at byte 0 and
// leaves its own at byte 1.
int OpenSection(const std::string& name, std::uint32_t size) {
  const SectionResult section = CreateOrOpenSection(name, size);
  if (section.handle == NO_HANDLE) return 2;
  if (section.created) return 10;
  auto* bytes = static_cast<unsigned char*>(MapSection(section.handle, size));
  if (bytes == nullptr) return 3;
  const bool marked = bytes[0] == 0x5A;
  bytes[1] = 0xA5;
  UnmapSection(bytes);
  CloseObject(section.handle);
  return marked ? kOk : 4;
}

// Opens and maps the section, says so, then waits to be killed while using it.
int HoldSection(const std::string& name, std::uint32_t size, const std::string& readyName) {
  const SectionResult section = CreateOrOpenSection(name, size);
  if (section.handle == NO_HANDLE || MapSection(section.handle, size) == nullptr) return 2;
  if (!SetNamedEvent(readyName)) return 3;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Adds 1 to the counter at the start of the section, rounds times, each time
// under the named mutex.
int Count(const std::string& mutexName, const std::string& sectionName, std::uint32_t rounds) {
  const CreatedObject mutex = CreateOrOpenMutex(mutexName, false);
  const SectionResult section = CreateOrOpenSection(sectionName, 64);
  if (mutex.handle == NO_HANDLE || section.handle == NO_HANDLE) return 2;
  auto* counter = static_cast<volatile std::uint32_t*>(MapSection(section.handle, 64));
  if (counter == nullptr) return 3;
  for (std::uint32_t i = 0; i < rounds; ++i) {
    if (WaitForObject(mutex.handle, 10000) != WaitStatus::Signaled) return 4;
    *counter = *counter + 1;
    ReleaseMutexHandle(mutex.handle);
  }
  return kOk;
}

int DuplicateEvent(std::uint32_t pid, Handle handle) {
  OwnedHandle copy(DuplicateFromProcess(pid, handle));
  if (!copy) return 2;
  return SetEventHandle(copy.Get()) ? kOk : 3;
}

// Uses another process's handle value as if it were its own, as code that
// reads a value from a shared section and forgets to duplicate it would. Exit:
// one bit for each call that succeeded (1 set, 2 wait, 4 close).
int UseForeignEvent(Handle handle) {
  int succeeded = 0;
  if (SetEventHandle(handle)) succeeded |= 1;
  if (WaitForObject(handle, 0) != WaitStatus::Failed) succeeded |= 2;
  if (CloseObject(handle)) succeeded |= 4;
  return succeeded;
}

// Exit 0 once the duplicated mutex is taken (the parent releases it), 4 when it
// came abandoned, 5 on time-out.
int DuplicateMutex(std::uint32_t pid, Handle handle) {
  OwnedHandle copy(DuplicateFromProcess(pid, handle));
  if (!copy) return 2;
  const WaitStatus status = WaitForObject(copy.Get(), 10000);
  if (status == WaitStatus::Abandoned) return 4;
  if (status != WaitStatus::Signaled) return 5;
  return ReleaseMutexHandle(copy.Get()) ? kOk : 6;
}

int DuplicateSection(std::uint32_t pid, Handle handle, std::uint32_t size) {
  OwnedHandle copy(DuplicateFromProcess(pid, handle));
  if (!copy) return 2;
  auto* bytes = static_cast<unsigned char*>(MapSection(copy.Get(), size));
  if (bytes == nullptr) return 3;
  const bool marked = bytes[0] == 0x5A;
  bytes[1] = 0xA5;
  UnmapSection(bytes);
  return marked ? kOk : 4;
}

// Finds the window of the class and posts it a command. Exit 2: no such window.
int PostCommand(const std::string& className, std::uint64_t command) {
  const auto target = FindWindowByClass(className);
  if (!target) return 2;
  if (!PostWindowMessage(*target, MESSAGE_COMMAND, command, 0)) return 3;
  BringWindowToFront(*target);
  return kOk;
}

// Started without arguments (as a program started from the shell is): sets the
// event that the starting test named in the environment.
int AnnounceStart() {
  const char* name = std::getenv("KEMVO_PEER_STARTED_EVENT");
  if (name == nullptr) return kUsage;
  return SetNamedEvent(name) ? kOk : 2;
}

#ifndef _WIN32
// In a PID namespace of its own, looking into its own /proc ("own-proc") or
// the one it came with ("host-proc"): creates the event named theirs (which
// reaps the holders it judges dead), says so and holds it until done is set.
// Exit 77 when the system refuses the namespace.
int HoldInPidNamespace(const std::string& proc, const std::string& theirs, const std::string& readyName,
                       const std::string& doneName) {
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return 77;
  const pid_t child = ::fork();
  if (child < 0) return 2;
  if (child == 0) {
    if (proc == "own-proc" && (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                               ::mount("proc", "/proc", "proc", 0, nullptr) != 0)) {
      ::_exit(77);
    }
    const CreatedObject event = CreateOrOpenEvent(theirs, EventReset::Manual, false);
    const CreatedObject done = CreateOrOpenEvent(doneName, EventReset::Manual, false);
    if (event.handle == NO_HANDLE || !done.alreadyExisted || !SetNamedEvent(readyName)) ::_exit(3);
    ::_exit(WaitForObject(done.handle, 20000) == WaitStatus::Signaled ? kOk : 4);
  }
  // Ended at once: the leak check at a normal exit cannot run across the namespace.
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) ::_exit(5);
  ::_exit(WEXITSTATUS(status));
}

// Moves away from the folder it was started in by a relative path, lets its
// own file be kept, removed or replaced, then writes what ExecutablePath and
// ModulePath of its main program say ("none" for no path), a line each.
int ReportPaths(const std::string& what, const std::string& reportPath) {
  const auto self = ExecutablePath();
  if (!self || ::chdir("/") != 0) return 2;
  if (what == "remove" && ::unlink(self->c_str()) != 0) return 3;
  if (what == "replace") {
    const std::string other = *self + ".new";
    std::FILE* file = std::fopen(other.c_str(), "w");
    if (file == nullptr || std::fclose(file) != 0 || std::rename(other.c_str(), self->c_str()) != 0) return 4;
  }
  static const int inMain = 0;
  std::FILE* report = std::fopen(reportPath.c_str(), "w");
  if (report == nullptr) return 5;
  std::fprintf(report, "%s\n%s\n", ExecutablePath().value_or("none").c_str(),
               ModulePath(&inMain).value_or("none").c_str());
  return std::fclose(report) == 0 ? kOk : 6;
}

// Starts the program (which must linger) with close_range refused by a system
// call filter, holding an inheritable pipe: exit 0 when the program does not
// hold the pipe's write end, 77 when the filter cannot be installed.
int StartWithoutCloseRange(const std::string& program) {
  sock_filter refuseCloseRange[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(refuseCloseRange)), refuseCloseRange};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
    return 77;
  }
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return 3;
  const StartResult result = StartProgram(program, ShowMode::ShowNoActivate);
  ::close(pipeEnds[1]);
  if (!result.started) return 1;
  pollfd end{pipeEnds[0], POLLIN, 0};
  return ::poll(&end, 1, 2000) == 1 && (end.revents & POLLHUP) != 0 ? kOk : 2;
}

// Process-wide objects of a library, made before the process first uses the
// OS layer and so destroyed after all of the OS layer's own state at exit: a
// mutex it owns, an event, and a mapped section. Each is given back in the
// destructor; a failure ends the process with 3 there.
class ExitTimeHolder {
 public:
  ~ExitTimeHolder() {
    const bool unmapped = view_ == nullptr || UnmapSection(view_);
    const bool released = ReleaseMutexHandle(mutex_);
    const bool closed = CloseObject(mutex_) && CloseObject(event_) && CloseObject(section_);
    if (!unmapped || !released || !closed) ::_exit(3);
  }
  bool Open(const std::string& name) {
    mutex_ = CreateOrOpenMutex(name + "Mutex", true).handle;
    event_ = CreateOrOpenEvent(name + "Event", EventReset::Manual, false).handle;
    const SectionResult section = CreateOrOpenSection(name + "Section", 200);
    section_ = section.handle;
    view_ = section_ == NO_HANDLE ? nullptr : MapSection(section_, 200);
    return mutex_ != NO_HANDLE && event_ != NO_HANDLE && view_ != nullptr;
  }

 private:
  Handle mutex_ = NO_HANDLE;
  Handle event_ = NO_HANDLE;
  Handle section_ = NO_HANDLE;
  void* view_ = nullptr;
};

// Opens the objects and returns from main: the exit itself is the test.
int CloseAtExit(const std::string& name) {
  static ExitTimeHolder holder;
  return holder.Open(name) ? kOk : 2;
}

// A device backend that knows only the open file the parent's test made (id
// 0x51) and answers every request on it with success and 7 bytes.
class KnownFileBackend final : public DeviceBackend {
 public:
  std::optional<std::uint64_t> Open(std::string_view) override { return std::nullopt; }
  bool Attach(std::uint64_t fileId) override { return fileId == 0x51; }
  void Detach(std::uint64_t) override {}
  DeviceReply Control(std::uint64_t fileId, std::uint32_t, const void*, std::uint32_t, void*,
                      std::uint32_t) override {
    return fileId == 0x51 ? DeviceReply{0, 7} : DeviceReply{DEVICE_STATUS_INVALID_HANDLE, 0};
  }
  std::optional<std::uint64_t> CreateEvent() override { return std::nullopt; }
  WaitStatus WaitEvent(std::uint64_t, std::uint32_t) override { return WaitStatus::Failed; }
  void CloseEvent(std::uint64_t) override {}
};

// Duplicates the parent's device handle and sends a request through the copy:
// exit 0 when it reached the parent's open file.
int DuplicateDevice(std::uint32_t pid, Handle handle) {
  SetDeviceBackend(std::make_shared<KnownFileBackend>());
  OwnedHandle copy(DuplicateFromProcess(pid, handle));
  if (!copy) return 2;
  const DeviceReply reply = DeviceControl(copy.Get(), 0x222000, nullptr, 0, nullptr, 0);
  return reply.Succeeded() && reply.information == 7 ? kOk : 3;
}

// A request and a close through the parent's device handle value, not
// duplicated. Exit: one bit for each that succeeded (1 request, 4 close).
int UseForeignDevice(Handle handle) {
  SetDeviceBackend(std::make_shared<KnownFileBackend>());
  int succeeded = 0;
  if (DeviceControl(handle, 0x222000, nullptr, 0, nullptr, 0).status != DEVICE_STATUS_INVALID_HANDLE)
    succeeded |= 1;
  if (CloseObject(handle)) succeeded |= 4;
  return succeeded;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  platform::testing::AdoptParentRoot();
  if (argc == 1) return AnnounceStart();
  if (argc < 3) return kUsage;
  const std::string command = argv[1];
  if (command == "hold-mutex" && argc == 4) return HoldMutex(argv[2], argv[3]);
  if (command == "instance" && argc == 3) return Instance(argv[2]);
  if (command == "set-event" && argc == 4) return SetEventTimes(argv[2], ParseNumber(argv[3]));
  if (command == "open-section" && argc == 4) return OpenSection(argv[2], ParseNumber(argv[3]));
  if (command == "dup-event" && argc == 4) return DuplicateEvent(ParseNumber(argv[2]), ParseHandle(argv[3]));
  if (command == "use-foreign-event" && argc == 3) return UseForeignEvent(ParseHandle(argv[2]));
  if (command == "dup-mutex" && argc == 4) return DuplicateMutex(ParseNumber(argv[2]), ParseHandle(argv[3]));
  if (command == "hold-section" && argc == 5) return HoldSection(argv[2], ParseNumber(argv[3]), argv[4]);
  if (command == "count" && argc == 5) return Count(argv[2], argv[3], ParseNumber(argv[4]));
#ifndef _WIN32
  if (command == "dup-device" && argc == 4)
    return DuplicateDevice(ParseNumber(argv[2]), ParseHandle(argv[3]));
  if (command == "use-foreign-device" && argc == 3) return UseForeignDevice(ParseHandle(argv[2]));
  if (command == "close-at-exit" && argc == 3) return CloseAtExit(argv[2]);
  if (command == "report-paths" && argc == 4) return ReportPaths(argv[2], argv[3]);
  if (command == "start-without-close-range" && argc == 3) return StartWithoutCloseRange(argv[2]);
  if (command == "hold-in-pid-namespace" && argc == 6)
    return HoldInPidNamespace(argv[2], argv[3], argv[4], argv[5]);
#endif
  if (command == "post-command" && argc == 4) return PostCommand(argv[2], ParseNumber(argv[3]));
  if (command == "dup-section" && argc == 5) {
    return DuplicateSection(ParseNumber(argv[2]), ParseHandle(argv[3]), ParseNumber(argv[4]));
  }
  return kUsage;
}
