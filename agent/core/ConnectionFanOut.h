#pragma once
// Writes one line to many control connections at once. The calling thread and
// a few helper threads take the connections in list order, so that the last
// connection does not wait behind every write before it, and a peer whose
// write is slow holds up only the thread that took it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ControlConnection.h"

class ConnectionFanOut {
 public:
  using ConnectionPtr = std::shared_ptr<ControlConnection>;

  ConnectionFanOut() = default;
  ~ConnectionFanOut();
  ConnectionFanOut(const ConnectionFanOut&) = delete;
  ConnectionFanOut& operator=(const ConnectionFanOut&) = delete;

  // Starts the helper threads; does nothing while they run.
  void Start(int helperCount);
  // Ends the helper threads once each has finished the writes it took.
  void Stop();

  // Writes line to every target and returns, once every write has ended, the
  // targets whose write failed, in target order. Each write is bounded by
  // `bound`. Without helpers (before Start, after Stop, or when none is free)
  // the calling thread writes them all.
  std::vector<ConnectionPtr> WriteToAll(std::vector<ConnectionPtr> targets, const std::string& line,
                                        std::chrono::milliseconds bound = CONNECTION_WRITE_TIMEOUT);

 private:
  struct Job;
  void HelperLoop();

  std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<Job> current;      // mutex
  std::uint64_t generation = 0;      // mutex; counts the jobs handed to helpers
  bool helping = false;              // mutex
  std::vector<std::thread> helpers;  // Start and Stop only
};
