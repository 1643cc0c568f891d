// The private display of the window tests ends with a test process that dies
// without running its destructors, and never holds that process's output open:
// the test runner reads the output to its end.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "VirtualDisplay.h"

namespace kemvo {
namespace {

using namespace std::chrono_literals;

// A running process's start time in clock ticks since boot; nothing once it
// has ended (a zombie waiting to be reaped has ended). With its id, it names
// the process even when the id is later given to another.
std::optional<unsigned long long> StartTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), {});
  const auto nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(nameEnd + 1));
  char state = 'X';
  fields >> state;
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;  // from the parent's id to the nice value
  unsigned long long startTime = 0;
  fields >> startTime;
  if (!fields || state == 'Z' || state == 'X') return std::nullopt;
  return startTime;
}

// Reads fd until its end or until bound passes; what was read, and whether the end came.
std::pair<std::string, bool> ReadToEnd(int fd, std::chrono::milliseconds bound) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {text, false};
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return {text, true};
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

TEST(VirtualDisplay, EndsWithAProcessThatDiesWithoutDestructors) {
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    // A test process as the runner starts it, its output a pipe, ending as an abort would.
    ::dup2(output[1], STDOUT_FILENO);
    ::dup2(output[1], STDERR_FILENO);
    ::close(output[0]);
    ::close(output[1]);
    testing::VirtualDisplay display;
    const std::string line = std::to_string(display.ServerPid()) + " " + display.Name() + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) ::_exit(2);
    ::_exit(display.Name().empty() ? 1 : 0);
  }
  ::close(output[1]);
  const auto [text, ended] = ReadToEnd(output[0], 20s);
  ::close(output[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) GTEST_SKIP() << "Xvfb could not be started";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const pid_t server = static_cast<pid_t>(std::atol(text.c_str()));
  ASSERT_GT(server, 0) << text;
  const auto started = StartTime(server);
  // Ends the server on every way out of this test.
  struct EndServer {
    pid_t pid;
    std::optional<unsigned long long> started;
    bool Runs() const { return started && StartTime(pid) == started; }
    ~EndServer() {
      if (Runs()) ::kill(pid, SIGTERM);
    }
  } endServer{server, started};

  EXPECT_TRUE(ended) << "the display server held the test's output open";
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (endServer.Runs() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(endServer.Runs()) << "the display server outlived the test process";
}

}  // namespace
}  // namespace kemvo
