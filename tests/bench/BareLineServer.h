#pragma once
// The baseline of the agent's control round trip: a bare line server with the
// agent's shape (one blocking thread per connection, one write lock) and none
// of its work. "__PING__" is answered with "__PONG__"; any other line sends a
// fixed status line to every connection, then a fixed reply to the sender.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kemvo::bench {

class BareLineServer {
 public:
  BareLineServer(int port, std::string statusLine, std::string reply);
  ~BareLineServer();
  BareLineServer(const BareLineServer&) = delete;
  BareLineServer& operator=(const BareLineServer&) = delete;

  bool Listening() const { return listener >= 0; }

 private:
  void Accept();
  void Serve(int fd);
  void Write(int fd, const std::string& line);

  std::string statusLine, reply;
  int listener = -1;
  std::thread acceptor;
  std::mutex connectionsMutex, writeMutex;
  std::vector<int> connections;
  std::vector<std::thread> servers;
};

}  // namespace kemvo::bench
