/*
 * Covers the process-level needs of the program: its id and file paths, copying handles from
 * another process, starting programs and raising priorities. Failures come back as nullopt,
 * NO_HANDLE or false, and StartProgram also passes on the shell's code.
 */
#include "platform/Process.h"

// clang-format off
#include <windows.h>
#include <avrt.h>
#include <shellapi.h>
// clang-format on

#include <vector>

#include "Win32Text.h"

namespace platform {
namespace {

// GetModuleFileNameA cuts a long path silently; the buffer grows until it fits.
std::optional<std::string> FileNameOf(HMODULE module) {
  std::vector<char> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameA(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::nullopt;
    // A cut path returns the full buffer size, so only a smaller length proves a fit: 300
    // characters give 260 in the first round and 300 once the buffer is 520.
    if (length < path.size()) return std::string(path.data(), length);
    if (path.size() >= 32768) return std::nullopt;
    path.resize(path.size() * 2);
  }
}

}  // namespace

std::uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

std::optional<std::string> ExecutablePath() { return FileNameOf(nullptr); }

std::optional<std::string> ModulePath(const void* addressInModule) {
  HMODULE module = nullptr;
  // The reference count is left unchanged, so there is nothing to free, and the module must stay
  // loaded while its name is read.
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(addressInModule), &module)) {
    return std::nullopt;
  }
  return FileNameOf(module);
}

// The handle value has meaning only in the source process; the copy belongs to this process, and
// the caller must close it.
Handle DuplicateFromProcess(std::uint32_t sourceProcessId, Handle sourceHandle) {
  HANDLE source = OpenProcess(PROCESS_DUP_HANDLE, FALSE, sourceProcessId);
  if (source == nullptr) return NO_HANDLE;
  HANDLE copy = nullptr;
  const BOOL duplicated = DuplicateHandle(source, ToNative(sourceHandle), GetCurrentProcess(), &copy, 0,
                                          FALSE, DUPLICATE_SAME_ACCESS);
  CloseHandle(source);
  return duplicated ? FromNative(copy) : NO_HANDLE;
}

StartResult StartProgram(const std::string& path, ShowMode show) {
  const HINSTANCE result =
      ShellExecuteA(nullptr, "open", path.c_str(), nullptr, nullptr, static_cast<int>(show));
  const auto code = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(result));
  // ShellExecute reports success with a value above 32; smaller values are error codes, such as 2
  // for a file not found.
  return {code > 32, code};
}

bool RaiseProcessToRealTime() {
  return SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS) != FALSE;
}

bool RaiseThreadToTimeCritical() {
  return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL) != FALSE;
}

ProAudioTask::ProAudioTask() {
  DWORD taskIndex = 0;
  task_ = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
  joined_ = task_ != nullptr;
  if (joined_) AvSetMmThreadPriority(static_cast<HANDLE>(task_), AVRT_PRIORITY_CRITICAL);
}

// The task belongs to the thread that joined it, so the object must be destroyed on the thread
// that created it.
ProAudioTask::~ProAudioTask() {
  if (task_ != nullptr) AvRevertMmThreadCharacteristics(static_cast<HANDLE>(task_));
}

}  // namespace platform
