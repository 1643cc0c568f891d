/*
 * Starts the helper with posix_spawn and keeps its pid, where 0 means that no child was started.
 * Wait and Kill both reap the child through waitpid and set ended_, after which the pid may belong
 * to another process. The destructor therefore kills only a child that was started and not yet
 * reaped.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "platform/Process.h"

extern char** environ;

namespace platform::testing {

std::string ProgramBesideTest(const std::string& program) {
  const std::string self = platform::ExecutablePath().value_or("");
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the result is the bare program
  // name.
  return self.substr(0, self.rfind('/') + 1) + program;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
  const std::string path = ProgramBesideTest(program);
  std::vector<char*> argv;
  // The array only borrows these strings, so path and arguments must stay unchanged until
  // posix_spawn returns.
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) == 0)
    id_ = static_cast<std::uint32_t>(pid);
}

ChildProcess::~ChildProcess() {
  if (started() && !ended_) Kill();
}

bool ChildProcess::started() const { return id_ != 0; }

std::optional<int> ChildProcess::Wait(std::uint32_t timeoutMs) {
  if (!started()) return std::nullopt;
  for (std::uint32_t waited = 0;; waited += 5) {
    int status = 0;
    const pid_t done = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    if (done == static_cast<pid_t>(id_)) {
      ended_ = true;
      // A child ended by signal 9 gives 128 + 9 = 137, as a shell reports it.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // A child reaped earlier makes waitpid fail, so Wait yields its exit code only once.
    if (done < 0 || waited >= timeoutMs) return std::nullopt;
    struct timespec pause {
      0, 5000000
    };
    ::nanosleep(&pause, nullptr);
  }
}

void ChildProcess::Kill() {
  if (!started() || ended_) return;
  ::kill(static_cast<pid_t>(id_), SIGKILL);
  int status = 0;
  ::waitpid(static_cast<pid_t>(id_), &status, 0);
  ended_ = true;
}

}  // namespace platform::testing
