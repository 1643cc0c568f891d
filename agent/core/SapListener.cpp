#include <array>
#include <boost/asio/ip/multicast.hpp>
#include <string_view>

#include "NetLog.h"
#include "NetworkManager.h"
#include "SapPackets.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

}  // namespace

// One listening socket with its own buffer and sender, so that a completion of a
// replaced socket never reads or re-arms the current one.
struct NetworkManager::SapListenSocket {
  explicit SapListenSocket(asio::io_context& context) : socket(context) {}
  udp::socket socket;
  // One byte beyond the longest datagram read: Linux truncates a longer one
  // without saying so, and a full buffer tells it apart.
  std::array<char, SAP_RECEIVE_BUFFER_BYTES + 1> sapRecvBuffer{};
  udp::endpoint sapSender;
};

class NetworkManager::SapReceiveHandler {
 public:
  SapReceiveHandler(NetworkManager* manager, std::shared_ptr<SapListenSocket> listener)
      : manager(manager), listener(std::move(listener)) {}

  void operator()(boost::system::error_code ec, std::size_t received) const {
    if (!manager->running.load()) return;
    // Windows reports an ICMP port unreachable of an earlier send here; the socket is fine.
    if (ec == asio::error::connection_reset) ec.clear();
    if (!ec && received > SAP_RECEIVE_BUFFER_BYTES) ec = asio::error::message_size;
    if (!ec && received > 0) {
      const std::string_view datagram(listener->sapRecvBuffer.data(), received);
      if (const auto advertisedIp = FirstConnectionAddress(datagram)) manager->StampSapSeen(*advertisedIp);
    }
    // A datagram too long for the buffer is skipped silently.
    if (ec && ec != asio::error::message_size)
      NET_LOG(LOG_ERROR, "SAP Receive Error: %s", ec.message().c_str());
    std::lock_guard lock(manager->sapListenMutex);
    manager->WaitForSapPacket(listener);
  }

 private:
  NetworkManager* manager;
  std::shared_ptr<SapListenSocket> listener;
};

void NetworkManager::StartSapListener() {
  try {
    auto listener = std::make_shared<SapListenSocket>(ioContext);
    udp::socket& socket = listener->socket;
    socket.open(udp::v4());
    socket.set_option(asio::socket_base::reuse_address(true));
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), SAP_PORT));

    const std::string localIp = GetInterfaceIp();
    const auto interfaceAddress = (localIp == "0.0.0.0" || localIp == "127.0.0.1")
                                      ? asio::ip::address_v4::any()
                                      : asio::ip::make_address_v4(localIp);
    const std::string interfaceText = interfaceAddress.to_string();
    boost::system::error_code ec;
    socket.set_option(
        asio::ip::multicast::join_group(asio::ip::make_address_v4(SAP_MULTICAST_ADDRESS), interfaceAddress),
        ec);
    if (ec) {
      NET_LOG(LOG_WARN, "SAP Listener: IGMP Join failed on %s: %s", interfaceText.c_str(),
              ec.message().c_str());
    } else {
      NET_LOG(LOG_INFO, "SAP Listener: Joined 239.255.255.255 on %s", interfaceText.c_str());
    }

    std::lock_guard lock(sapListenMutex);
    // Stop may have closed the listener meanwhile; a stopped manager keeps none.
    if (!running.load()) return;
    if (sapListenSocket && sapListenSocket->socket.is_open()) sapListenSocket->socket.close(ec);
    sapListenSocket = listener;
    WaitForSapPacket(listener);
  } catch (const std::exception& e) {
    NET_LOG(LOG_ERROR, "Failed to start SAP listener: %s", e.what());
  }
}

void NetworkManager::WaitForSapPacket(const std::shared_ptr<SapListenSocket>& listener) {
  if (listener != sapListenSocket || !listener->socket.is_open() || !running.load()) return;
  listener->socket.async_receive_from(asio::buffer(listener->sapRecvBuffer), listener->sapSender,
                                      SapReceiveHandler(this, listener));
}

void NetworkManager::RestartSapListener() {
  if (!running.load()) return;
  {
    std::lock_guard lock(sapListenMutex);
    boost::system::error_code ignored;
    if (sapListenSocket && sapListenSocket->socket.is_open()) sapListenSocket->socket.close(ignored);
  }
  NET_LOG(LOG_INFO, "Restarting SAP Listener on new interface...");
  StartSapListener();
}

void NetworkManager::StopSapListener() {
  std::lock_guard lock(sapListenMutex);
  boost::system::error_code ignored;
  if (sapListenSocket && sapListenSocket->socket.is_open()) sapListenSocket->socket.close(ignored);
  sapListenSocket.reset();
}
