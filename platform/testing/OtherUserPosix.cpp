#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "OtherUser.h"

namespace platform::testing {

std::optional<uid_t> UnusedUserId() {
  if (::geteuid() != 0) return std::nullopt;
  for (uid_t candidate = 54321; candidate < 64000; ++candidate) {
    if (::getpwuid(candidate) == nullptr && ::getgrgid(candidate) == nullptr) return candidate;
  }
  return std::nullopt;
}

bool RunAsUser(uid_t user, const std::function<bool()>& step) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const bool switched = ::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0;
    // Ended at once: the child shares the test's state and must not run its exit handlers.
    ::_exit(switched && step() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform::testing
