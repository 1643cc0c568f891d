#include "RunCommand.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;
#endif

namespace kemvo {

namespace {

// A line that is too long, or that a NUL would end early, is refused rather than run cut short.
bool FitsUncut(const std::string& cmdLine) {
  return cmdLine.size() <= MAX_COMMAND_LINE_LENGTH && cmdLine.find('\0') == std::string::npos;
}

}  // namespace

#ifdef _WIN32

namespace {

std::string SystemDirectory() {
  char buffer[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryA(buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return {};
  }
  return std::string(buffer, length);
}

// Quoted, so that a blank in the path cannot make the loader try a shorter program name.
std::string CommandLineIn(const std::string& systemDirectory, const std::string& command) {
  return "\"" + systemDirectory + "\\cmd.exe\" /c " + command;
}

}  // namespace

std::string InterpreterCommandLine(const std::string& command) {
  const std::string systemDirectory = SystemDirectory();
  return systemDirectory.empty() ? std::string() : CommandLineIn(systemDirectory, command);
}

bool RunCommand(const std::string& command) {
  const std::string systemDirectory = SystemDirectory();
  if (systemDirectory.empty()) {
    return false;
  }
  const std::string cmdLine = CommandLineIn(systemDirectory, command);
  if (!FitsUncut(cmdLine)) {
    return false;
  }
  char cmdLineMutable[MAX_COMMAND_LINE_LENGTH + 1];
  std::memcpy(cmdLineMutable, cmdLine.c_str(), cmdLine.size() + 1);
  cmdLineMutable[MAX_COMMAND_LINE_LENGTH] = '\0';

  STARTUPINFOA si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  // The child starts in the system directory: the interpreter looks for a command
  // in its current directory first, and the caller's (an audio host's folder, for
  // the ASIO driver) may hold a planted "net.bat".
  if (!CreateProcessA(nullptr, cmdLineMutable, nullptr, nullptr, FALSE, REALTIME_PRIORITY_CLASS, nullptr,
                      systemDirectory.c_str(), &si, &pi)) {
    return false;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeProcess(pi.hProcess, &exitCode);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return exitCode == 0;
}

#else

namespace {

constexpr char kShell[] = "/bin/sh";

}  // namespace

std::string InterpreterCommandLine(const std::string& command) {
  return std::string(kShell) + " -c " + command;
}

bool RunCommand(const std::string& command) {
  if (!FitsUncut(InterpreterCommandLine(command))) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    return false;
  }
  // Started in "/" and without the caller's descriptors beyond 0-2, so that a
  // child that outlives the call holds neither a folder nor a port nor a lock.
  const bool prepared = posix_spawn_file_actions_addchdir_np(&actions, "/") == 0 &&
                        posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  pid_t pid = -1;
  std::string commandText = command;
  char shellName[] = "sh";
  char commandSwitch[] = "-c";
  char* argv[] = {shellName, commandSwitch, commandText.data(), nullptr};
  const bool started = prepared && posix_spawn(&pid, kShell, &actions, nullptr, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) {
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#endif

}  // namespace kemvo
