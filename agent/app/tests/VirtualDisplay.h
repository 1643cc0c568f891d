#pragma once
// A private X display for window tests: Xvfb on a free display number, which
// it reports once it accepts clients; ended with the object, and with the
// process when that ends without running its destructors (an abort). Made on
// the thread that runs the test: Xvfb is told to end when that thread ends.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kemvo::testing {

class VirtualDisplay {
 public:
  VirtualDisplay() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const std::string fd = std::to_string(DISPLAY_FD);
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      // Xvfb must not outlive the test, nor hold the test's output open: the
      // test runner waits for that output to end.
      if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
      const int quiet = ::open("/dev/null", O_RDWR);
      if (quiet < 0 || ::dup2(quiet, STDIN_FILENO) < 0 || ::dup2(quiet, STDOUT_FILENO) < 0 ||
          ::dup2(quiet, STDERR_FILENO) < 0 || ::dup2(ready[1], DISPLAY_FD) < 0)
        ::_exit(127);
      ::close_range(DISPLAY_FD + 1, ~0U, 0);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    char number[16] = {};
    std::size_t got = 0;
    while (pid > 0 && got < sizeof number - 1) {
      const ssize_t n = ::read(ready[0], number + got, sizeof number - 1 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (number[got - 1] == '\n') break;
    }
    ::close(ready[0]);
    if (got > 1 && number[got - 1] == '\n') {
      number[got - 1] = '\0';
      name = std::string(":") + number;
      ::setenv("DISPLAY", name.c_str(), 1);
    }
  }
  ~VirtualDisplay() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // Empty when Xvfb could not be started.
  const std::string& Name() const { return name; }
  pid_t ServerPid() const { return pid; }

 private:
  // Where Xvfb writes its display number; every descriptor above it is closed.
  static constexpr int DISPLAY_FD = 3;

  pid_t pid = -1;
  std::string name;
};

}  // namespace kemvo::testing
