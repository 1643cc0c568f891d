#pragma once
// A remote manager for tests: a TCP client of the agent's control port that
// connects from a chosen loopback address and speaks in lines.

#include <chrono>
#include <optional>
#include <string>

namespace kemvo::testing {

class FakeManager {
 public:
  // Connects from localAddress (any port) to server:port; Connected() tells whether it worked.
  FakeManager(const std::string& localAddress, const std::string& server = "127.0.0.1", int port = 9610);
  ~FakeManager();
  FakeManager(const FakeManager&) = delete;
  FakeManager& operator=(const FakeManager&) = delete;

  bool Connected() const { return fd >= 0; }

  // Sends bytes as they are; SendLine adds "\n".
  bool SendRaw(const std::string& bytes);
  bool SendLine(const std::string& line) { return SendRaw(line + "\n"); }

  // The next line without its "\n"; nothing when none arrives in time or the agent closed.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads lines until one starts with prefix; the lines before it are dropped.
  std::optional<std::string> ReadLineStartingWith(
      const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the agent closed the connection within the time (lines still buffered are dropped).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Ends the connection with a reset instead of an orderly close.
  void Reset();
  void Close();

 private:
  int fd = -1;
  std::string buffered;
};

}  // namespace kemvo::testing
