/*
 * Starts the helper with CreateProcessA and holds its process handle until destruction, since
 * waiting, reading the exit code and killing all go through it. A null handle means the start
 * failed; Wait then returns nothing and Kill does nothing.
 */
#include <windows.h>

#include "ChildProcess.h"
#include "platform/Process.h"

namespace platform::testing {

std::string ProgramBesideTest(const std::string& program) {
  const std::string self = platform::ExecutablePath().value_or("");
  return self.substr(0, self.find_last_of("\\/") + 1) + program + ".exe";
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
  const std::string path = ProgramBesideTest(program);
  std::string commandLine = "\"" + path + "\"";
  // Arguments are wrapped in quotes but not escaped, so callers must pass none that contain a
  // quote or end in a backslash.
  for (const auto& argument : arguments) commandLine += " \"" + argument + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return;
  }
  // The thread handle is not needed; the open process handle keeps the exit code readable after
  // the child ends.
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  id_ = info.dwProcessId;
}

ChildProcess::~ChildProcess() {
  if (started() && !ended_) Kill();
  if (process_ != nullptr) CloseHandle(static_cast<HANDLE>(process_));
}

bool ChildProcess::started() const { return process_ != nullptr; }

std::optional<int> ChildProcess::Wait(std::uint32_t timeoutMs) {
  if (!started() || WaitForSingleObject(static_cast<HANDLE>(process_), timeoutMs) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
  ended_ = true;
  return static_cast<int>(code);
}

void ChildProcess::Kill() {
  if (!started() || ended_) return;
  // 137 is 128 + 9, the value the POSIX Wait forms for a child ended by SIGKILL.
  TerminateProcess(static_cast<HANDLE>(process_), 137);
  WaitForSingleObject(static_cast<HANDLE>(process_), INFINITE);
  ended_ = true;
}

}  // namespace platform::testing
