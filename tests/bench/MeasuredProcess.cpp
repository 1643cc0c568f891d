#include "MeasuredProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace kemvo::bench {

MeasuredProcess::MeasuredProcess(const std::vector<std::string>& argv, const std::string& outputPath_)
    : outputPath(outputPath_) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
}

MeasuredProcess::~MeasuredProcess() { Stop(); }

bool MeasuredProcess::Running() {
  if (pid <= 0 || ended) return false;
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

std::string MeasuredProcess::Output() const {
  std::ifstream file(outputPath);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

double PercentileUs(std::vector<double>& microseconds, double fraction) {
  if (microseconds.empty()) return 0;
  std::sort(microseconds.begin(), microseconds.end());
  const auto index = static_cast<std::size_t>(fraction * double(microseconds.size() - 1) + 0.5);
  return microseconds[std::min(index, microseconds.size() - 1)];
}

}  // namespace kemvo::bench
