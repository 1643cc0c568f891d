#pragma once
// A network namespace of its own for the far side of a test: a veth pair joins
// it to the caller's network, one end here with its address, the other end
// there with its own. Sockets made by RunInside live in the peer namespace.

#include <functional>
#include <string>

namespace wendrix::host::test {

class PeerNetwork {
 public:
  PeerNetwork(std::string hostName, std::string hostAddress, std::string peerName, std::string peerAddress);
  ~PeerNetwork();
  PeerNetwork(const PeerNetwork&) = delete;
  PeerNetwork& operator=(const PeerNetwork&) = delete;

  bool Ok() const { return ok_; }
  const std::string& PeerAddress() const { return peerAddress_; }
  const std::string& PeerName() const { return peerName_; }
  // Runs fn on a thread that has entered the peer namespace, and waits for it.
  bool RunInside(const std::function<void()>& fn) const;

 private:
  std::string hostName_, peerName_, peerAddress_;
  int namespace_ = -1;
  bool ok_ = false;
};

// A UDP socket in the calling thread's namespace, bound to address:port, that
// sends multicast out of that address and has joined `group` there (when not empty).
int MulticastSocket(const std::string& address, int port, const std::string& group);

}  // namespace wendrix::host::test
