#pragma once
// Network namespaces for tests: a private network of the test process, where the
// fixed ports (9610, 5004, 9875) are free, and veth pairs inside it.

#include <optional>
#include <string>
#include <vector>

namespace kemvo::testing {

// Moves the calling process (its current and future threads) into a network
// namespace of its own with the loopback interface up. Call it first in a test,
// before any thread starts. Empty when done; otherwise why the machine refused.
std::optional<std::string> EnterPrivateNetwork();

// Runs a shell command; true when it exits with 0.
bool Shell(const std::string& command);

// A veth pair inside the private network, both ends up with their addresses
// (prefix /24; an empty peer address leaves the peer end without one); removed
// again when the object goes.
class VethPair {
 public:
  VethPair(std::string name, std::string address, std::string peerName, std::string peerAddress);
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  bool Ok() const { return ok; }
  const std::string& Name() const { return name; }
  const std::string& Address() const { return address; }
  const std::string& PeerName() const { return peerName; }
  const std::string& PeerAddress() const { return peerAddress; }

 private:
  std::string name, address, peerName, peerAddress;
  bool ok = false;
};

// The IPv4 groups joined on an interface, from /proc/net/igmp, as dotted texts.
std::vector<std::string> JoinedGroups(const std::string& interfaceName);

}  // namespace kemvo::testing

// Skips the current test when the machine refuses network namespaces.
#define KEMVO_REQUIRE_PRIVATE_NETWORK()                                               \
  do {                                                                                \
    if (auto refused = ::kemvo::testing::EnterPrivateNetwork())                       \
      GTEST_SKIP() << "network namespaces are refused on this machine: " << *refused; \
  } while (0)
