#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Handle.h"

namespace platform {

// The id of the calling process, as the system numbers processes.
std::uint32_t CurrentProcessId();

// Full path of the calling process's executable file.
std::optional<std::string> ExecutablePath();

// Full path of the module (program or library) that holds the given address,
// for a library that wants to find files beside itself.
std::optional<std::string> ModulePath(const void* addressInModule);

// Duplicates a handle that another process of the session holds into the calling
// process, with the same rights (a mutex, an event, a section or a device file:
// the copy reaches the same object). NO_HANDLE when that process or its handle
// is gone.
Handle DuplicateFromProcess(std::uint32_t sourceProcessId, Handle sourceHandle);

// How a started program's window first shows (ShellExecute's show commands).
enum class ShowMode : int { Show = 5, ShowNoActivate = 4 };

struct StartResult {
  bool started = false;
  // Windows: ShellExecute's result (above 32 when it started); Linux: 0, or the
  // errno of the failed start.
  std::int64_t code = 0;
};

// Starts the program at path, with no arguments, and does not wait for it, as
// opening it from the shell does. The path is a program, never a command line.
StartResult StartProgram(const std::string& path, ShowMode show);

// Real-time scheduling for the audio thread, best effort: each step reports
// whether the system granted it, and a refusal changes nothing else.
// The process's priority class to real time (Linux has no such class: false).
bool RaiseProcessToRealTime();
// The calling thread to time-critical priority (Linux: SCHED_FIFO).
bool RaiseThreadToTimeCritical();

// The calling thread in the multimedia task "Pro Audio" at critical priority
// while the object lives (Windows: the multimedia class scheduler; Linux: the
// highest SCHED_FIFO priority). Created and destroyed on the same thread.
class ProAudioTask {
 public:
  ProAudioTask();
  ~ProAudioTask();
  ProAudioTask(const ProAudioTask&) = delete;
  ProAudioTask& operator=(const ProAudioTask&) = delete;
  bool joined() const { return joined_; }

 private:
  void* task_ = nullptr;  // Windows: the task handle
  bool joined_ = false;
  int previousPolicy_ = 0;
  int previousPriority_ = 0;
};

}  // namespace platform
