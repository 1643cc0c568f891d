#pragma once
// Serves the control device to other processes: one thread per connection,
// each connection one handle of an open file (or of a receive event) in the
// model process that stands for the connecting OS process. The sender of every
// message is known from its credentials; a process that ends has its
// connections closed and its exit run at the driver.
//
// Every local user may open the device, so what one user holds is bounded:
// each user has a share of the connections and of the followed processes,
// the last places of each kind are kept for root, and a connection that has
// not sent a whole message in time is closed.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wendrix::host {

// Connections: each has a thread and a descriptor. A streaming host holds a
// few (a file, a busy request, its receive event) in each of its processes.
inline constexpr int MAX_CONNECTIONS = 256;
inline constexpr int MAX_CONNECTIONS_PER_USER = 64;
inline constexpr int CONNECTIONS_KEPT_FOR_ROOT = 32;
// Processes followed at the model, each with a pidfd, from their first
// message until they end. Two processes of a session use the driver.
inline constexpr int MAX_PROCESSES = 128;
inline constexpr int MAX_PROCESSES_PER_USER = 32;
inline constexpr int PROCESSES_KEPT_FOR_ROOT = 16;
// A connection that has not sent its first whole message by then is closed;
// one that holds a file or an event is never timed out.
inline constexpr int FIRST_MESSAGE_TIMEOUT_MS = 5000;

class DeviceServer {
 public:
  // listener: a listening Unix stream socket with SO_PASSCRED, owned by the caller.
  explicit DeviceServer(int listener);
  ~DeviceServer();
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Ends every connection, waits for their requests, and ends every client
  // process at the model, so that the driver has no file open afterwards.
  void Stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::thread acceptor_;
  std::thread reaper_;
};

}  // namespace wendrix::host
