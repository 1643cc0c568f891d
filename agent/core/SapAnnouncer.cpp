/*
 * Announces the machine and its output streams by SAP on the wired interfaces and withdraws the
 * streams on request. Every cycle of the announcer thread lists the interfaces afresh, matches its
 * sender sockets to them, sends a discovery packet and one packet per stream on each, then pauses
 * in short steps. The socket table is local to the thread and needs no lock; configuration and
 * active base are fetched as copies each cycle. BroadcastStreamDeletion opens sockets of its own,
 * so it does not depend on that thread.
 */
#include <algorithm>
#include <boost/asio/ip/multicast.hpp>
#include <map>
#include <memory>
#include <thread>

#include "NetLog.h"
#include "NetworkManager.h"
#include "SapPackets.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// Bounds how long a stop goes unnoticed during the pause between cycles.
constexpr std::chrono::milliseconds PAUSE_STEP{100};
constexpr std::chrono::milliseconds STREAM_ANNOUNCEMENT_GAP{20};
constexpr std::chrono::milliseconds STREAM_DELETION_GAP{10};
// SAP stays on the local link.
constexpr int SAP_MULTICAST_HOPS = 1;

// One sender socket per wired interface address, in ascending text order of the address.
using SenderTable = std::map<std::string, std::unique_ptr<udp::socket>>;

udp::endpoint SapEndpoint() { return {asio::ip::make_address_v4(SAP_MULTICAST_ADDRESS), SAP_PORT}; }

// Loopback and the wildcard address would not reach other machines as an announcement's origin.
bool IsUsableFallback(const std::string& address) {
  return !address.empty() && address != "127.0.0.1" && address != "0.0.0.0";
}

std::unique_ptr<udp::socket> OpenSenderSocket(asio::io_context& context) {
  // This constructor also opens the socket and throws on failure, as do the options below, so
  // callers need a try block.
  auto socket = std::make_unique<udp::socket>(context, udp::v4());
  socket->set_option(asio::socket_base::reuse_address(true));
  socket->set_option(asio::ip::multicast::hops(SAP_MULTICAST_HOPS));
  return socket;
}

void RetireVanishedSenders(SenderTable& sockets, const std::vector<std::string>& wiredIPs) {
  for (auto entry = sockets.begin(); entry != sockets.end();) {
    if (std::find(wiredIPs.begin(), wiredIPs.end(), entry->first) != wiredIPs.end()) {
      ++entry;
      continue;
    }
    NET_LOG(LOG_INFO, "Interface %s no longer available. Closing its SAP socket.", entry->first.c_str());
    boost::system::error_code ignored;
    if (entry->second->is_open()) entry->second->close(ignored);
    // erase returns the next entry, which keeps the iterator valid while the map shrinks.
    entry = sockets.erase(entry);
  }
}

// Binds a sender to each listed address that has none; a failed one is tried again next cycle.
void AddNewSenders(asio::io_context& context, SenderTable& sockets,
                   const std::vector<std::string>& wiredIPs) {
  for (const auto& address : wiredIPs) {
    if (sockets.count(address) != 0) continue;
    try {
      auto socket = OpenSenderSocket(context);
      const auto local = asio::ip::make_address_v4(address);
      boost::system::error_code ec;
      // Port 0 lets the system pick a free one; only the source address matters here.
      socket->bind(udp::endpoint(local, 0), ec);
      if (ec) {
        NET_LOG(LOG_ERROR, "SAP Bind Error on %s: %s", address.c_str(), ec.message().c_str());
        continue;
      }
      socket->set_option(asio::ip::multicast::outbound_interface(local), ec);
      if (ec) {
        // Only a warning: the socket is already bound to the address and is kept in use.
        NET_LOG(LOG_WARN, "Failed to set outbound interface %s: %s", address.c_str(), ec.message().c_str());
      }
      NET_LOG(LOG_INFO, "SAP Sender bound to interface: %s", address.c_str());
      // Entered only once bound, so an address that failed is still absent next cycle and is tried
      // again.
      sockets.emplace(address, std::move(socket));
    } catch (const std::exception& e) {
      NET_LOG(LOG_ERROR, "SAP Socket Exception on %s: %s", address.c_str(), e.what());
    }
  }
}

}  // namespace

void NetworkManager::SapAnnouncerThread() {
  NET_LOG(LOG_INFO, "SAP Announcer Thread Started.");
  // Declared before the sockets made on it, so it outlives them.
  asio::io_context senderContext;
  const udp::endpoint sapEndpoint = SapEndpoint();
  SenderTable sockets;
  while (running.load()) {
    try {
      // Listed anew each cycle, so an interface that appears or vanishes is followed without a
      // restart.
      std::vector<std::string> wiredIPs = ListWiredInterfaceIps();
      if (wiredIPs.empty()) {
        std::string fallback = GetInterfaceIp();
        if (IsUsableFallback(fallback)) wiredIPs.push_back(std::move(fallback));
      }
      RetireVanishedSenders(sockets, wiredIPs);
      AddNewSenders(senderContext, sockets, wiredIPs);

      const AppConfig cfg = GetConfig();
      // Uses the base made active by the receive side, not cfg.McastBase. While none is active
      // there are no groups, and only the discovery packet goes out.
      const std::vector<std::uint32_t> groups = AnnouncedStreamGroups(cfg, GetActiveMcastBase());
      for (auto& [address, socket] : sockets) {
        if (!socket->is_open()) continue;
        SendDiscoveryAnnouncement(*socket, sapEndpoint, address);
        for (std::size_t k = 0; k < groups.size(); ++k) {
          SendStreamAnnouncement(*socket, sapEndpoint, static_cast<int>(k), groups[k], cfg, address, false);
          // Spreads the packets out and lengthens the cycle: 4 streams on 2 interfaces add 160 ms
          // to the pause.
          std::this_thread::sleep_for(STREAM_ANNOUNCEMENT_GAP);
        }
      }
    } catch (const std::exception& e) {
      // One failed cycle must not end the announcements for good.
      NET_LOG(LOG_ERROR, "SAP announce cycle failed: %s", e.what());
    }
    if (!PauseBetweenAnnouncements()) break;
  }
  // Reached only after the loop has ended, so nothing is sending on these sockets any more.
  for (auto& [address, socket] : sockets) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
}

bool NetworkManager::PauseBetweenAnnouncements() {
  // Rounds up to whole steps: a pause of 250 ms sleeps three times, 300 ms in all. Returns false
  // when a stop is seen before a step.
  for (auto waited = std::chrono::milliseconds::zero(); waited < sapAnnouncePause; waited += PAUSE_STEP) {
    if (!running.load()) return false;
    std::this_thread::sleep_for(PAUSE_STEP);
  }
  return true;
}

void NetworkManager::SendDiscoveryAnnouncement(udp::socket& socket, const udp::endpoint& destination,
                                               const std::string& interfaceIp) {
  const SapPacket packet = BuildDiscoveryPacket(deviceName, asio::ip::make_address_v4(interfaceIp));
  boost::system::error_code ignored;
  // A failed send is dropped without a log entry; the next cycle sends the packet again.
  socket.send_to(asio::buffer(packet), destination, 0, ignored);
}

// index counts from 0 and goes into the packet's stream name as index + 1, so a deletion must pass
// the same index and group as the announcement it withdraws.
void NetworkManager::SendStreamAnnouncement(udp::socket& socket, const udp::endpoint& destination, int index,
                                            std::uint32_t group, const AppConfig& cfg,
                                            const std::string& interfaceIp, bool deletion) {
  const SapPacket packet = BuildStreamPacket(deviceName, asio::ip::make_address_v4(interfaceIp), index, group,
                                             cfg.SampleRate, deletion);
  boost::system::error_code ec;
  socket.send_to(asio::buffer(packet), destination, 0, ec);
  if (ec) NET_LOG(LOG_WARN, "Failed to send SAP packet: %s", ec.message().c_str());
}

// Takes the old configuration because the groups to withdraw are those of the previous settings.
// It blocks its caller for 10 ms per stream and interface, and exceptions derived from
// std::exception end in the log.
void NetworkManager::BroadcastStreamDeletion(const AppConfig& oldConfig, const std::string& interfaceIp) {
  try {
    std::vector<std::string> addresses = ListWiredInterfaceIps();
    if (addresses.empty() && IsUsableFallback(interfaceIp)) addresses.push_back(interfaceIp);
    const std::vector<std::uint32_t> groups = AnnouncedStreamGroups(oldConfig, oldConfig.McastBase);
    if (addresses.empty() || groups.empty()) return;
    asio::io_context context;
    const udp::endpoint destination = SapEndpoint();
    for (const auto& address : addresses) {
      // An exception on one address is logged here, and the remaining addresses still get their
      // deletions.
      try {
        auto socket = OpenSenderSocket(context);
        boost::system::error_code ec;
        const auto local = asio::ip::make_address_v4(address, ec);
        // An address that does not convert fails below, at the packet's origin field.
        if (!ec) {
          // Neither result is checked before sending; the deletions are attempted even if the bind
          // fails.
          socket->bind(udp::endpoint(local, 0), ec);
          socket->set_option(asio::ip::multicast::outbound_interface(local), ec);
        }
        for (std::size_t k = 0; k < groups.size(); ++k) {
          SendStreamAnnouncement(*socket, destination, static_cast<int>(k), groups[k], oldConfig, address,
                                 true);
          std::this_thread::sleep_for(STREAM_DELETION_GAP);
        }
      } catch (const std::exception& e) {
        NET_LOG(LOG_ERROR, "Failed to send SAP deletion on %s: %s", address.c_str(), e.what());
      }
    }
  } catch (const std::exception& e) {
    NET_LOG(LOG_ERROR, "Failed to send SAP deletion: %s", e.what());
  }
}
