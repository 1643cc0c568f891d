#pragma once
// A manager's end of a line-based TCP control connection, from a chosen local
// address, for benchmarks: a plain blocking socket and its pending bytes.

#include <chrono>
#include <optional>
#include <string>

namespace kemvo::bench {

class LineClient {
 public:
  LineClient(const std::string& localAddress, const std::string& server, int port);
  ~LineClient();
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool Connected() const { return fd >= 0; }
  int Fd() const { return fd; }
  bool SendLine(const std::string& line);
  // Reads lines until one starts with prefix and returns it; the lines before it are dropped.
  std::optional<std::string> ReadUntil(const std::string& prefix,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  int fd = -1;
  std::string buffered;
};

}  // namespace kemvo::bench
