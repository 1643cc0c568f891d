/*
 * Starts a program, polls it without blocking, adds up the CPU time of its threads from /proc and
 * ends it on destruction. The methods share `ended`, set once waitpid has reaped the child: from
 * then on the pid is neither signalled nor read, as the kernel may give that number to another
 * process.
 */
#include "MeasuredProcess.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "ProgramOutput.h"

namespace kemvo::bench {

MeasuredProcess::MeasuredProcess(const std::vector<std::string>& argv, const std::string& outputPath_)
    : pid(kemvo::testing::StartWithOutputTo(argv, outputPath_)), outputPath(outputPath_) {}

MeasuredProcess::~MeasuredProcess() { Stop(); }

bool MeasuredProcess::Running() {
  if (pid <= 0 || ended) return false;
  // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it is reaped,
  // which can happen only once.
  if (::waitpid(pid, nullptr, WNOHANG) == pid) ended = true;
  return !ended;
}

std::uint64_t MeasuredProcess::CpuNs() const {
  if (pid <= 0 || ended) return 0;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  std::uint64_t total = 0;
  DIR* tasks = ::opendir(folder.c_str());
  if (tasks == nullptr) return 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream schedstat(folder + "/" + entry->d_name + "/schedstat");
    // A thread that exits between readdir and this read leaves nothing to parse and adds nothing.
    std::uint64_t onCpu = 0;
    if (schedstat >> onCpu) total += onCpu;
  }
  ::closedir(tasks);
  return total;
}

void MeasuredProcess::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (Running()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ended = true;
  }
}

std::string MeasuredProcess::Output() const { return kemvo::testing::FileText(outputPath); }

double PercentileUs(std::vector<double>& microseconds, double fraction) {
  if (microseconds.empty()) return 0;
  std::sort(microseconds.begin(), microseconds.end());
  // Nearest rank: adding 0.5 rounds the position, so ten values at 0.95 give 0.95 * 9 + 0.5 =
  // 9.05, index 9, the largest.
  const auto index = static_cast<std::size_t>(fraction * double(microseconds.size() - 1) + 0.5);
  return microseconds[std::min(index, microseconds.size() - 1)];
}

}  // namespace kemvo::bench
