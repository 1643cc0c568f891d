#include "platform/Process.h"

#include <windows.h>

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
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(addressInModule), &module)) {
    return std::nullopt;
  }
  return FileNameOf(module);
}

Handle DuplicateFromProcess(std::uint32_t sourceProcessId, Handle sourceHandle) {
  HANDLE source = OpenProcess(PROCESS_DUP_HANDLE, FALSE, sourceProcessId);
  if (source == nullptr) return NO_HANDLE;
  HANDLE copy = nullptr;
  const BOOL duplicated = DuplicateHandle(source, ToNative(sourceHandle), GetCurrentProcess(), &copy, 0,
                                          FALSE, DUPLICATE_SAME_ACCESS);
  CloseHandle(source);
  return duplicated ? FromNative(copy) : NO_HANDLE;
}

}  // namespace platform
