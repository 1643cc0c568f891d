#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

// A helper program run by a test as a real second process.
class ChildProcess {
 public:
  // Starts the program of that name found beside the running test program.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const;
  std::uint32_t id() const { return id_; }
  // The exit code, or nothing when the child has not ended within timeoutMs.
  std::optional<int> Wait(std::uint32_t timeoutMs);
  // Ends the child at once, as a crash would, and waits until it has ended.
  void Kill();

 private:
  std::uint32_t id_ = 0;
  void* process_ = nullptr;  // Windows: the process handle
  bool ended_ = false;
};

// The full path of a program beside the running test program.
std::string ProgramBesideTest(const std::string& program);

}  // namespace platform::testing
