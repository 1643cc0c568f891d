#pragma once
// A program of the build run by a benchmark, with its pid at hand so that its
// CPU time can be read while it runs. Output goes to a file; the program is
// ended (SIGTERM, then SIGKILL) when the object goes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kemvo::bench {

class MeasuredProcess {
 public:
  MeasuredProcess(const std::vector<std::string>& argv, const std::string& outputPath);
  ~MeasuredProcess();
  MeasuredProcess(const MeasuredProcess&) = delete;
  MeasuredProcess& operator=(const MeasuredProcess&) = delete;

  bool Running();
  // CPU time of all its threads so far, in ns (0 once it has ended).
  std::uint64_t CpuNs() const;
  // SIGTERM, then SIGKILL when it has not ended within the time.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  std::string Output() const;

 private:
  pid_t pid = -1;
  bool ended = false;
  std::string outputPath;
};

// Percentile of a list of durations in microseconds (sorted in place).
double PercentileUs(std::vector<double>& microseconds, double fraction);

}  // namespace kemvo::bench
