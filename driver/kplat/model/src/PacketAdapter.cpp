// The AF_PACKET adapter: one raw socket on the interface, a receive thread
// that plays the adapter's receive interrupt, and sends written to the socket.

#include "kplat/model/PacketAdapter.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kplat::model {

bool PassesFilter(const Frame& frame, const MacAddress& own, ULONG packetFilter,
                  const std::vector<MacAddress>& multicast) {
  if (frame.size() < 14) return false;
  if ((packetFilter & NDIS_PACKET_TYPE_PROMISCUOUS) != 0) return true;
  MacAddress destination;
  std::copy_n(frame.begin(), 6, destination.begin());
  if (std::all_of(destination.begin(), destination.end(), [](std::uint8_t b) { return b == 0xFF; })) {
    return (packetFilter & NDIS_PACKET_TYPE_BROADCAST) != 0;
  }
  if ((destination[0] & 0x01) != 0) {
    if ((packetFilter & NDIS_PACKET_TYPE_ALL_MULTICAST) != 0) return true;
    return (packetFilter & NDIS_PACKET_TYPE_MULTICAST) != 0 &&
           std::find(multicast.begin(), multicast.end(), destination) != multicast.end();
  }
  return (packetFilter & NDIS_PACKET_TYPE_DIRECTED) != 0 && destination == own;
}

struct PacketAdapter::Impl {
  ~Impl() {
    const std::uint64_t one = 1;
    if (receiver.joinable()) {
      (void)!write(stop, &one, sizeof(one));
      receiver.join();
    }
    adapter.reset();
    if (socket >= 0) close(socket);
    if (stop >= 0) close(stop);
  }

  void Receive() {
    Frame buffer(65536);
    pollfd waits[2] = {{socket, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      if (poll(waits, 2, -1) < 0 && errno != EINTR) return;
      if ((waits[1].revents & POLLIN) != 0) return;
      if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
      if ((waits[0].revents & POLLIN) == 0) continue;
      sockaddr_ll from{};
      socklen_t fromLength = sizeof(from);
      const ssize_t length = recvfrom(socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (length <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      Frame frame(buffer.begin(), buffer.begin() + length);
      if (PassesFilter(frame, mac, adapter->PacketFilter(), adapter->MulticastList()))
        adapter->TryInject(frame);
    }
  }

  int socket = -1;
  int stop = -1;
  MacAddress mac{};
  std::unique_ptr<MemoryAdapter> adapter;
  std::thread receiver;
};

std::unique_ptr<PacketAdapter> PacketAdapter::Open(const std::string& ifName, std::string* error) {
  auto impl = std::make_unique<Impl>();
  auto fail = [&](const std::string& what) {
    *error = what + " (" + ifName + "): " + std::strerror(errno);
    return nullptr;
  };
  const unsigned index = if_nametoindex(ifName.c_str());
  if (index == 0) return fail("no such interface");
  impl->socket = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (impl->socket < 0) return fail("cannot open a packet socket");
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(index);
  if (bind(impl->socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    return fail("cannot bind");
  packet_mreq allMulticast{};
  allMulticast.mr_ifindex = static_cast<int>(index);
  allMulticast.mr_type = PACKET_MR_ALLMULTI;  // the multicast list is applied in software
  if (setsockopt(impl->socket, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &allMulticast, sizeof(allMulticast)) != 0) {
    return fail("cannot receive multicast");
  }
  ifreq request{};
  std::strncpy(request.ifr_name, ifName.c_str(), IFNAMSIZ - 1);
  if (ioctl(impl->socket, SIOCGIFHWADDR, &request) != 0) return fail("cannot read the hardware address");
  std::copy_n(reinterpret_cast<const std::uint8_t*>(request.ifr_hwaddr.sa_data), 6, impl->mac.begin());
  AdapterConfig config;
  config.ifName = ifName;
  config.friendlyName = std::u16string(ifName.begin(), ifName.end());
  config.mac = impl->mac;
  if (ioctl(impl->socket, SIOCGIFMTU, &request) == 0) config.mtu = static_cast<ULONG>(request.ifr_mtu);
  if (ioctl(impl->socket, SIOCGIFFLAGS, &request) == 0) {
    config.connectState =
        (request.ifr_flags & IFF_RUNNING) != 0 ? MediaConnectStateConnected : MediaConnectStateDisconnected;
  }
  impl->stop = eventfd(0, EFD_CLOEXEC);
  if (impl->stop < 0) return fail("cannot make the stop event");
  impl->adapter = std::make_unique<MemoryAdapter>(config);
  const int socket = impl->socket;
  impl->adapter->SetTransmitSink(
      [socket](const Frame& frame) {
        // A frame the interface refuses is lost, as on a real adapter.
        (void)!send(socket, frame.data(), frame.size(), MSG_DONTWAIT);
      },
      false);
  Impl* raw = impl.get();
  impl->receiver = std::thread([raw] { raw->Receive(); });
  return std::unique_ptr<PacketAdapter>(new PacketAdapter(std::move(impl)));
}

PacketAdapter::PacketAdapter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PacketAdapter::~PacketAdapter() = default;

MemoryAdapter& PacketAdapter::Adapter() { return *impl_->adapter; }

}  // namespace kplat::model
