/*
 * Gives the test process a network namespace of its own and builds virtual links inside it.
 * EnterPrivateNetwork has to come first, because VethPair and its shell commands act on whatever
 * namespace the caller is in. VethPair creates the two ends, gives them addresses and removes them
 * with the object. JoinedGroups reads back which multicast groups an interface has joined, from
 * the kernel's own table.
 */
#include "PrivateNetwork.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace kemvo::testing {

namespace {

std::optional<std::string> BringLoopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::optional<std::string> error;
  if (::ioctl(s, SIOCGIFFLAGS, &request) != 0) {
    error = std::string("SIOCGIFFLAGS: ") + std::strerror(errno);
  } else {
    // The flags were read first so that IFF_UP is added to them and the others stay as they are.
    request.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &request) != 0) error = std::string("SIOCSIFFLAGS: ") + std::strerror(errno);
  }
  ::close(s);
  return error;
}

}  // namespace

std::optional<std::string> EnterPrivateNetwork() {
  static std::once_flag once;
  static std::optional<std::string> refused;
  // The namespace is entered once per process, and later calls return the first result, error
  // included. unshare moves just the calling thread; threads it starts afterwards inherit the
  // namespace, while those already running stay behind.
  std::call_once(once, [] {
    if (::unshare(CLONE_NEWNET) != 0) {
      refused = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    refused = BringLoopbackUp();
  });
  return refused;
}

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

VethPair::VethPair(std::string name_, std::string address_, std::string peerName_, std::string peerAddress_)
    : name(std::move(name_)),
      address(std::move(address_)),
      peerName(std::move(peerName_)),
      peerAddress(std::move(peerAddress_)) {
  // The chain stops at the first failed command. The order matters, as the link must exist before
  // it can take addresses. An empty peerAddress leaves that end without one.
  ok = Shell("ip link add " + name + " type veth peer name " + peerName) &&
       Shell("ip addr add " + address + "/24 dev " + name) &&
       (peerAddress.empty() || Shell("ip addr add " + peerAddress + "/24 dev " + peerName)) &&
       Shell("ip link set " + name + " up") && Shell("ip link set " + peerName + " up");
  // Both ends live in one namespace: frames from the peer end carry a local
  // source address, which the receiving end must accept instead of dropping.
  for (const auto& end : {std::string("all"), name}) {
    // The kernel applies the larger of the "all" and the interface's rp_filter, so both have to be
    // 0.
    ok = ok && Shell("sysctl -qw net.ipv4.conf." + end + ".accept_local=1") &&
         Shell("sysctl -qw net.ipv4.conf." + end + ".rp_filter=0");
  }
}

// Deleting one end of a veth pair removes the other with it.
VethPair::~VethPair() { Shell("ip link del " + name); }

std::vector<std::string> JoinedGroups(const std::string& interfaceName) {
  // "<index>\t<name> : <count> ..." opens an interface; lines "\t\t\t\t<group> ..." follow,
  // the group as the hex text of its network-order 32-bit value.
  std::ifstream igmp("/proc/net/igmp");
  std::vector<std::string> groups;
  std::string line;
  bool inInterface = false;
  while (std::getline(igmp, line)) {
    if (line.empty()) continue;
    if (line[0] != '\t') {
      std::istringstream fields(line);
      std::string index, name;
      fields >> index >> name;
      // The colon may stand apart or be attached to the name, so both spellings are accepted.
      inInterface = name == interfaceName || name == interfaceName + ":";
      continue;
    }
    if (!inInterface) continue;
    std::istringstream fields(line);
    std::string hex;
    fields >> hex;
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(std::strtoul(hex.c_str(), nullptr, 16));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof(text));
    groups.emplace_back(text);
  }
  return groups;
}

}  // namespace kemvo::testing
