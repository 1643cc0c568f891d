/*
 * Claims a device folder for one host and opens the Unix socket its clients connect to. Claim
 * works from folder to lock to socket, and each stage relies on the one before: names are resolved
 * in the checked folder, and an old socket is removed only under the lock. It stores each
 * descriptor as it goes, so after a failure the destructor releases what was reached.
 */
#include "DeviceEndpoint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DeviceSocketWire.h"

namespace wendrix::host {
namespace {

constexpr const char* kLockName = "Wendrix.lock";

bool SocketAddress(const std::string& path, sockaddr_un* address) {
  *address = {};
  // Leaves room for the terminating zero: with Linux's 108-byte sun_path, 107 characters fit and
  // 108 do not.
  if (path.size() >= sizeof(address->sun_path)) return false;
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

// The folder must be ours or the system's and writable by nobody else, so
// that no other user can put his own socket where clients look for ours.
bool FolderIsSafe(int folderFd, std::string* error) {
  // Asks the open descriptor, not the path, so the answer holds for the very folder used
  // afterwards.
  struct stat info {};
  if (fstat(folderFd, &info) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (info.st_uid != 0 && info.st_uid != geteuid()) {
    *error = "owned by another user";
    return false;
  }
  // 022 are the write bits of group and others. A folder of mode 0775 is narrowed to 0755 and
  // accepted; it is refused only when the mode cannot be changed.
  if ((info.st_mode & 022) != 0 && fchmod(folderFd, 0755) != 0) {
    *error = "writable by other users";
    return false;
  }
  return true;
}

}  // namespace

std::string DeviceSocketPath(const std::string& folder) {
  return folder + "/" + platform::posix::wire::DEVICE_SOCKET_NAME;
}

bool DeviceAnswers(const std::string& folder) {
  sockaddr_un address;
  if (!SocketAddress(DeviceSocketPath(folder), &address)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A socket file left without a listener refuses the connection, so its mere existence does not
  // count as an answer.
  const bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return answers;
}

ExitCode DeviceEndpoint::Claim(const std::string& folder, std::string* error) {
  const auto unusable = [&](const std::string& why) {
    *error = "the device folder " + folder + " is not usable: " + why;
    return EXIT_FOLDER_UNUSABLE;
  };
  // An existing folder is fine, but a missing parent is an error, as only the last level is
  // created.
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return unusable(std::strerror(errno));
  // A symbolic link in the last place is refused, not followed.
  folderFd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd_ < 0)
    return unusable(errno == ELOOP || errno == ENOTDIR ? "not a folder" : std::strerror(errno));
  std::string why;
  if (!FolderIsSafe(folderFd_, &why)) return unusable(why);
  // The lock file is left in place at the end: were it removed, two hosts could each lock a
  // different file of the same name.
  lockFd_ = openat(folderFd_, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (lockFd_ < 0) return unusable(std::string("cannot open its lock: ") + std::strerror(errno));
  // Does not wait for the holder. The kernel drops the lock when its descriptor closes, even after
  // a crash, so no stale lock remains.
  if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    close(lockFd_);
    lockFd_ = -1;
    *error = "another wendrix-host already serves " + folder;
    return EXIT_ALREADY_SERVING;
  }
  socketPath_ = DeviceSocketPath(folder);
  sockaddr_un address;
  if (!SocketAddress(socketPath_, &address)) return unusable("the path is too long for a socket");
  // A socket left by a host that ended without cleaning up; the lock says none serves it now.
  unlinkat(folderFd_, platform::posix::wire::DEVICE_SOCKET_NAME, 0);
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  // Connecting needs write permission on the socket file, and the umask narrows the mode bind
  // gives it, so 0666 is set before listen admits clients.
  if (listener_ < 0 || setsockopt(listener_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
      bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      fchmodat(folderFd_, platform::posix::wire::DEVICE_SOCKET_NAME, 0666, 0) != 0 ||
      listen(listener_, 64) != 0) {
    // An empty path tells the destructor to leave the socket name alone.
    socketPath_.clear();
    return unusable(std::string("cannot serve a socket in it: ") + std::strerror(errno));
  }
  return EXIT_OK;
}

DeviceEndpoint::~DeviceEndpoint() {
  if (listener_ >= 0) close(listener_);
  // Removed while the lock is still held: once it is released, the next host may have bound its
  // own socket under this name. The folder descriptor closes last because this call needs it.
  if (!socketPath_.empty()) unlinkat(folderFd_, platform::posix::wire::DEVICE_SOCKET_NAME, 0);
  if (lockFd_ >= 0) close(lockFd_);
  if (folderFd_ >= 0) close(folderFd_);
}

}  // namespace wendrix::host
