#include "platform/KnownFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/StandInPaths.h"

namespace platform {
namespace {

// What keeps the shared folder from being used; empty when it is as it must
// be: a real folder (opened without following a link), sticky, owned by the
// system or by us. Made sticky and writable by all when we made it; a folder
// someone else made or opened differently is not touched.
std::string SharedFolderProblem(const std::string& folder) {
  const bool made = ::mkdir(folder.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return "cannot be made";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "is a link or no folder";
  std::string problem;
  struct stat info {};
  // mkdir applies the umask; the mode is set on the folder we hold open.
  if (::fstat(fd, &info) != 0 || (made && (::fchmod(fd, 01777) != 0 || ::fstat(fd, &info) != 0))) {
    problem = "cannot be read";
  } else if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    problem = "belongs to another user";
  } else if ((info.st_mode & S_ISVTX) == 0) {
    problem = "is not sticky";
  }
  ::close(fd);
  return problem;
}

}  // namespace

const char* PathSeparator() { return "/"; }

std::optional<std::string> AllUsersDocumentsFolder() {
  const char* root = std::getenv("KEMVO_ROOT");
  const bool rooted = root != nullptr && *root != '\0';
  if (rooted) MakePrivateFolders(root);
  const std::string shared = rooted ? std::string(root) + "/documents" : std::string("/var/tmp/kemvo");
  const std::string problem = SharedFolderProblem(shared);
  if (problem.empty()) return shared;
  const std::string own = UserStateFolder("documents");
  if (own.empty()) return std::nullopt;
  ReportStandInProblem("warning: " + shared + " " + problem + "; logs go to " + own);
  return own;
}

std::FILE* OpenLogFile(const std::string& path, bool truncate) {
  // Non-blocking, so that a FIFO planted under the name cannot stall the open.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (!regular || ::fcntl(fd, F_SETFL, O_APPEND) != 0 || (truncate && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace platform
