#pragma once
// One control connection: its socket, and writes bounded in time so that a peer
// that stops reading cannot hold up the agent's other writers.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// A write that cannot finish within this time counts as failed.
inline constexpr std::chrono::milliseconds CONNECTION_WRITE_TIMEOUT{5000};

// TCP keep-alive of control connections: idle time before the first probe, time between probes.
inline constexpr std::chrono::milliseconds KEEPALIVE_TIME{2000};
inline constexpr std::chrono::milliseconds KEEPALIVE_INTERVAL{500};

// Only the connection's own thread reads and closes it. Other threads write
// and shut it down; a shutdown wakes the owner's blocked read, where closing
// the socket from another thread would not. Writes and the close take the
// connection's write lock: lines never interleave, and no write reaches a
// descriptor that was closed, and perhaps reused, meanwhile.
class ControlConnection {
 public:
  explicit ControlConnection(std::shared_ptr<boost::asio::io_context> context);
  ~ControlConnection();
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  boost::asio::ip::tcp::socket& Socket() { return socket; }

  // Readies an accepted socket: reads block, writes are bounded, keep-alive is on. Owner thread.
  void Prepare();

  bool IsOpen() const { return socket.is_open(); }
  std::optional<std::string> PeerAddress() const;
  std::optional<std::string> LocalAddress() const;

  // Writes all of text within `bound`, under the write lock. A time-out also
  // shuts the connection down: the peer would otherwise see a line cut in the
  // middle. A closed connection takes no write.
  bool WriteAll(std::string_view text, boost::system::error_code& ec,
                std::chrono::milliseconds bound = CONNECTION_WRITE_TIMEOUT);
  bool WriteAll(std::string_view text) {
    boost::system::error_code ignored;
    return WriteAll(text, ignored);
  }

  // Reads what has arrived, waiting for it as long as the connection is not shut
  // down. Owner thread. An error ends the connection.
  std::size_t ReadSome(char* data, std::size_t size, boost::system::error_code& ec);

  // Ends both directions; the owner's read then fails and its thread ends the connection.
  void Shutdown();

  // Owner thread only, once the connection is no longer listed.
  void Close();

 private:
  // Declared first, destroyed last: the socket is released before its I/O context.
  std::shared_ptr<boost::asio::io_context> context;
  boost::asio::ip::tcp::socket socket;
  // Set by Shutdown. Where the system's shutdown does not wake a waiting read
  // (Windows), the read looks at this at every turn of its wait.
  std::atomic<bool> shutDown{false};
  std::mutex writeMutex;
};
