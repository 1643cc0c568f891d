/*
 * Starts the host as a detached child that runs this same executable, then waits until the device
 * folder answers, the child fails or the deadline passes. A pipe links the two: the child's output
 * goes into it, and the waiting loop copies it to stderr between checks. An exit that reports
 * another host already serving does not end the wait, as that host's answer counts as success too.
 */
#include "HostStart.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "DeviceEndpoint.h"
#include "HostLog.h"
#include "platform/StandInPaths.h"

namespace wendrix::host {
namespace {

// The host in a session of its own, its output on errorPipe; -1 when it cannot start.
pid_t Spawn(const HostOptions& options, int errorPipe) {
  std::vector<std::string> arguments = {"wendrix-host"};
  for (const std::string& argument : ForegroundArguments(options)) arguments.push_back(argument);
  // Pointers are taken only once the vector is complete, since growing it could move the strings
  // and leave argv dangling.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child != 0) return child;
  setsid();
  const int null = open("/dev/null", O_RDWR);
  dup2(null, STDIN_FILENO);
  // The copies made by dup2 lack close-on-exec, so the new program keeps them while both original
  // pipe ends close at the exec.
  dup2(errorPipe, STDOUT_FILENO);
  dup2(errorPipe, STDERR_FILENO);
  execv("/proc/self/exe", argv.data());
  // Reached only when execv fails; _exit skips the exit handlers and stdio buffers inherited from
  // the parent.
  _exit(EXIT_DRIVER_FAILED);
}

// Passes on what the new host writes while it starts.
void Relay(int from) {
  char buffer[512];
  const ssize_t length = read(from, buffer, sizeof(buffer));
  if (length > 0) (void)!write(STDERR_FILENO, buffer, static_cast<std::size_t>(length));
}

}  // namespace

ExitCode StartInBackground(const HostOptions& options) {
  const std::string folder = platform::DeviceFolder();
  if (DeviceAnswers(folder)) return EXIT_OK;
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return EXIT_DRIVER_FAILED;
  const pid_t child = Spawn(options, output[1]);
  close(output[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_WAIT_MS);
  bool childRuns = child > 0;
  int status = 0;
  ExitCode result = EXIT_START_TIMED_OUT;
  while (std::chrono::steady_clock::now() < deadline) {
    if (DeviceAnswers(folder)) {
      result = EXIT_OK;
      break;
    }
    pollfd wait{output[0], POLLIN, 0};
    if (poll(&wait, 1, 20) > 0 && (wait.revents & POLLIN) != 0) Relay(output[0]);
    // The flag stops waitpid after the child is reaped, and after a failed fork, where a pid of -1
    // would mean any child.
    if (childRuns && waitpid(child, &status, WNOHANG) == child) {
      childRuns = false;
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_DRIVER_FAILED;
      // Another start won the race: its host answers soon.
      if (code != EXIT_ALREADY_SERVING) {
        // Exit code 0 before the device answered still counts as a failure; other codes pass
        // through unchanged.
        result = code == EXIT_OK ? EXIT_DRIVER_FAILED : static_cast<ExitCode>(code);
        break;
      }
    }
  }
  if (result == EXIT_START_TIMED_OUT) HostLog("no host answered at " + folder + " within the start wait");
  close(output[0]);
  return result;
}

}  // namespace wendrix::host
