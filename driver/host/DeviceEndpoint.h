#pragma once
// The control device's place in the file system: the device folder, the lock
// that makes one host per folder, and the listening socket that every local
// user may connect to, as every user may open the device.

#include <string>

#include "HostExit.h"

namespace wendrix::host {

class DeviceEndpoint {
 public:
  DeviceEndpoint() = default;
  ~DeviceEndpoint();  // removes the socket and releases the lock
  DeviceEndpoint(const DeviceEndpoint&) = delete;
  DeviceEndpoint& operator=(const DeviceEndpoint&) = delete;

  // EXIT_OK, or why the folder cannot be served, with the reason in *error.
  ExitCode Claim(const std::string& folder, std::string* error);
  int ListeningSocket() const { return listener_; }
  const std::string& SocketPath() const { return socketPath_; }

 private:
  int folderFd_ = -1;
  int lockFd_ = -1;
  int listener_ = -1;
  std::string socketPath_;
};

// The socket path of the device folder.
std::string DeviceSocketPath(const std::string& folder);

// Whether a host accepts connections at the folder's socket.
bool DeviceAnswers(const std::string& folder);

}  // namespace wendrix::host
