#pragma once
// A program of the build run by an end-to-end test: its output collected in a
// file, signals sent to it, its exit awaited with a bound.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kemvo::e2e {

// Folder of the programs of this build (the deliverables and the peers).
std::string ProgramsFolder();

class RunningProgram {
 public:
  // argv[0] is a path or a name looked up in PATH; output goes to outputPath.
  RunningProgram(const std::vector<std::string>& argv, const std::string& outputPath);
  ~RunningProgram();  // kills the program if it still runs
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool Started() const { return pid > 0; }
  void Signal(int signal) const;
  // The exit code (128 + signal when a signal ended it), or nothing within the time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Output() const;

 private:
  pid_t pid = -1;
  std::optional<int> exitCode;
  std::string outputPath;
};

// Ends every process that runs under the calling test's KEMVO_ROOT, such as the
// agent that the ASIO driver starts on its own: at once, so that none of them
// runs the service start of a normal exit either.
void EndProgramsUnderThisRoot();

// The key=value fields of the first output line that starts with prefix.
std::map<std::string, long long> Fields(const std::string& output, const std::string& prefix);
// The same of the last such line (a program's latest progress).
std::map<std::string, long long> LastFields(const std::string& output, const std::string& prefix);

// A fresh folder for one test's files, removed with the object.
class TestFolder {
 public:
  TestFolder();
  ~TestFolder();
  const std::string& Path() const { return path; }
  std::string File(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

}  // namespace kemvo::e2e
