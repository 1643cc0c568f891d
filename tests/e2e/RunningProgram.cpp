/*
 * Starts a program with its output sent to a file and follows it through its pid and a remembered
 * exit code. Wait reaps the process and stores the code; from then on Signal and the destructor
 * leave the pid alone, since the system may give it to another process. Output reads the file
 * afresh at each call, and Fields and LastFields turn its text into numbers.
 */
#include "RunningProgram.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ProgramOutput.h"

namespace kemvo::e2e {

std::string ProgramsFolder() { return KEMVO_PROGRAMS_DIR; }

RunningProgram::RunningProgram(const std::vector<std::string>& argv, const std::string& outputPath_)
    : pid(kemvo::testing::StartWithOutputTo(argv, outputPath_)), outputPath(outputPath_) {}

void EndProgramsUnderThisRoot() {
  const char* root = std::getenv("KEMVO_ROOT");
  if (root == nullptr) return;
  // Compared with a whole variable, so a root of /tmp/a does not match a process under /tmp/ab.
  const std::string mark = std::string("KEMVO_ROOT=") + root;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t other = static_cast<pid_t>(std::stol(name));
    if (other == ::getpid()) continue;
    std::ifstream environment(entry.path() / "environ");
    std::string variable;
    // Entries in environ end in NUL, not newline. A process that has gone or cannot be read yields
    // none and is passed over.
    while (std::getline(environment, variable, '\0')) {
      if (variable != mark) continue;
      ::kill(other, SIGKILL);
      break;
    }
  }
}

RunningProgram::~RunningProgram() {
  if (pid > 0 && !exitCode) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

void RunningProgram::Signal(int signal) const {
  if (pid > 0 && !exitCode) ::kill(pid, signal);
}

std::optional<int> RunningProgram::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid > 0 && !exitCode) {
    int status = 0;
    // WNOHANG returns 0 while the program runs. The deadline is tested afterwards, so Wait(0ms)
    // still polls once.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exitCode;
}

std::string RunningProgram::Output() const { return kemvo::testing::FileText(outputPath); }

std::map<std::string, long long> Fields(const std::string& output, const std::string& prefix) {
  std::istringstream lines(output);
  std::string line;
  std::map<std::string, long long> fields;
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream words(line.substr(prefix.size()));
    std::string word;
    while (words >> word) {
      const auto equals = word.find('=');
      // "lost=3" stores 3 under "lost"; a value without leading digits gives 0.
      if (equals != std::string::npos) fields[word.substr(0, equals)] = std::atoll(word.c_str() + equals + 1);
    }
    break;
  }
  return fields;
}

std::map<std::string, long long> LastFields(const std::string& output, const std::string& prefix) {
  // The newline ties the prefix to a line start; a match on the very first line has none before it
  // and falls to Fields.
  const auto at = output.rfind("\n" + prefix);
  if (at == std::string::npos) return Fields(output, prefix);
  return Fields(output.substr(at + 1), prefix);
}

TestFolder::TestFolder() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/kemvo-e2e-XXXXXX";
  // mkdtemp fills in the X's in place. On failure path stays empty, and the destructor then
  // removes nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
}

TestFolder::~TestFolder() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

}  // namespace kemvo::e2e
