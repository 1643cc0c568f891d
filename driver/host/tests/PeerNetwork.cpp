/*
 * Gives a test a second network namespace, held open by one descriptor that the constructor
 * obtains and RunInside enters again for each call. A veth pair links it to the caller's network,
 * and every switch of namespace happens on a short-lived thread. MulticastSocket stands apart from
 * the class and opens its socket in whichever namespace the calling thread is in.
 */
#include "PeerNetwork.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "PrivateNetwork.h"

namespace wendrix::host::test {

using kemvo::testing::Shell;

PeerNetwork::PeerNetwork(std::string hostName, std::string hostAddress, std::string peerName,
                         std::string peerAddress)
    : hostName_(std::move(hostName)), peerName_(std::move(peerName)), peerAddress_(std::move(peerAddress)) {
  // unshare moves only the calling thread, so a throwaway thread takes the new namespace and the
  // caller stays in its own.
  std::thread([this] {
    // The open descriptor keeps the namespace alive after this thread ends.
    if (unshare(CLONE_NEWNET) == 0) namespace_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  }).join();
  if (namespace_ < 0) return;
  // The ip command is another process, so the path names this process's pid.
  const std::string peerNamespace = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(namespace_);
  ok_ = Shell("ip link add " + hostName_ + " type veth peer name " + peerName_) &&
        Shell("ip link set " + peerName_ + " netns " + peerNamespace) &&
        Shell("ip addr add " + hostAddress + "/24 dev " + hostName_) &&
        Shell("ip link set " + hostName_ + " up");
  bool inside = false;
  // RunInside reports only whether the namespace was entered; inside carries the commands' own
  // result.
  ok_ = ok_ && RunInside([&] {
          inside = Shell("ip link set lo up") &&
                   Shell("ip addr add " + peerAddress_ + "/24 dev " + peerName_) &&
                   Shell("ip link set " + peerName_ + " up");
        }) &&
        inside;
}

PeerNetwork::~PeerNetwork() {
  // Deleting one end of a veth pair removes the other too.
  Shell("ip link del " + hostName_);
  if (namespace_ >= 0) close(namespace_);
}

bool PeerNetwork::RunInside(const std::function<void()>& fn) const {
  bool entered = false;
  // The join lets fn use the caller's locals by reference; an exception leaving fn would end the
  // process.
  std::thread([&] {
    entered = setns(namespace_, CLONE_NEWNET) == 0;
    if (entered) fn();
  }).join();
  return entered;
}

int MulticastSocket(const std::string& address, int port, const std::string& group) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  in_addr local{};
  inet_pton(AF_INET, address.c_str(), &local);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in bindTo{};
  bindTo.sin_family = AF_INET;
  bindTo.sin_port = htons(static_cast<std::uint16_t>(port));
  // A receiver binds the wildcard address: multicast datagrams carry the group as their destination.
  bindTo.sin_addr.s_addr = group.empty() ? local.s_addr : htonl(INADDR_ANY);
  const unsigned char ttl = 1;
  const unsigned char loop = 0;
  bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&bindTo), sizeof(bindTo)) == 0 &&
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local)) == 0 &&
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0 &&
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) == 0;
  if (ok && !group.empty()) {
    ip_mreq join{};
    inet_pton(AF_INET, group.c_str(), &join.imr_multiaddr);
    join.imr_interface = local;
    ok = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) == 0;
  }
  if (!ok) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace wendrix::host::test
