#pragma once
// Serves the control device to other processes: one thread per connection,
// each connection one handle of an open file (or of a receive event) in the
// model process that stands for the connecting OS process. The sender of every
// message is known from its credentials; a process that ends has its
// connections closed and its exit run at the driver.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace wendrix::host {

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
