/*
 * Joins one multicast group per full block of input channels and tracks whether audio and
 * announcements arrive on it. An update leaves the old groups first, then opens a socket per
 * group, enters its state in the shared table, asks the owner to activate it and starts a timer
 * chain that polls the socket. The polls stamp the last packet and StampSapSeen the last
 * announcement; GetInputStreamStates turns the two ages into a status. rxStreamsMutex guards the
 * table, the socket list and the active base, while a lock per socket keeps close and receive
 * apart.
 */
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/socket_base.hpp>
#include <cstring>

#include "ControlConnection.h"
#include "JsonLine.h"
#include "NetLog.h"
#include "NetworkManager.h"
#include "WendrixConstants.h"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::chrono::milliseconds MONITOR_FIRST_WAIT{100};
constexpr std::chrono::milliseconds MONITOR_INTERVAL{1000};
constexpr std::chrono::seconds RTP_SEEN_WINDOW{2};
constexpr std::chrono::seconds SAP_SEEN_WINDOW{45};
// Older than both windows above, so a newly joined group reads as inactive until something really
// arrives.
constexpr std::chrono::hours STAMP_START_AGE{1};
constexpr int GROUP_RECEIVE_BUFFER_BYTES = 4096;
constexpr std::size_t MONITOR_DATAGRAM_BYTES = 2048;

}  // namespace

// A receive group's socket. Its lock keeps a close on a joining or leaving
// thread apart from the I/O thread's receive; it comes after every other lock of
// the manager and is never held while another is taken.
class NetworkManager::GroupSocket {
 public:
  explicit GroupSocket(asio::io_context& context) : socket(context) {}
  udp::socket socket;
  std::mutex mutex;
};

// Replaces the whole set of groups. An empty base or a channel count of zero or less therefore
// just leaves everything.
void NetworkManager::UpdateAudioMulticastGroups(const std::string& base, int inputChannels) {
  LeaveAllMulticastGroups();
  if (base.empty() || inputChannels <= 0) return;
  try {
    // A base that does not convert is never made active: the announcer would
    // otherwise derive 255.255.255.255 and 0.0.0.x groups from it.
    const auto baseAddress = asio::ip::make_address_v4(base);
    {
      std::lock_guard lock(rxStreamsMutex);
      activeMcastBase = base;
    }
    NET_LOG(LOG_INFO, "Joining IGMP Multicast Groups starting at %s for %d channels", base.c_str(),
            inputChannels);
    // Rounds down, so an incomplete last block is not joined: with 8 channels per stream, 20
    // channels give 2 groups.
    const int groupCount = inputChannels / static_cast<int>(wendrix::CHANNELS_PER_STREAM);
    const std::uint32_t first = baseAddress.to_uint() + wendrix::RX_GROUP_OFFSET;
    const auto localAddress = asio::ip::make_address_v4(GetInterfaceIp());

    for (int k = 0; k < groupCount; ++k) {
      const asio::ip::address_v4 group(first + static_cast<std::uint32_t>(k));
      const std::string groupText = group.to_string();
      auto groupSocket = std::make_shared<GroupSocket>(ioContext);
      udp::socket& socket = groupSocket->socket;
      socket.open(udp::v4());
      // On Windows the group sockets share one address and port, and the second bind would fail
      // without this option.
      socket.set_option(asio::socket_base::reuse_address(true));
      boost::system::error_code ec;
#ifdef _WIN32
      socket.bind(udp::endpoint(localAddress, wendrix::RTP_PORT), ec);
#else
      // Linux delivers a group's datagrams to sockets bound to the group (or to
      // any address), never to one bound to the interface address.
      socket.bind(udp::endpoint(group, wendrix::RTP_PORT), ec);
#endif
      if (ec) {
        NET_LOG(LOG_WARN, "Bind failed for %s: %s", groupText.c_str(), ec.message().c_str());
        // Dropping the only reference closes the socket. The group gets no table entry and no
        // monitor, and the remaining groups are still tried.
        continue;
      }
      socket.set_option(asio::ip::multicast::join_group(group, localAddress), ec);
      if (ec) {
        NET_LOG(LOG_WARN, "Failed to join IGMP group %s: %s", groupText.c_str(), ec.message().c_str());
        continue;
      }
      // The result is not checked. The monitor only needs to know that something arrived, so audio
      // lost to a full buffer does not matter.
      socket.set_option(asio::socket_base::receive_buffer_size(GROUP_RECEIVE_BUFFER_BYTES), ec);
      {
        std::lock_guard lock(rxStreamsMutex);
        rxGroupSockets.push_back(groupSocket);
        // Both stamps start from the same moment, and the entry exists before the monitor starts,
        // since a tick only stamps groups it finds in the table.
        const auto now = Now();
        rxStreams[groupText] = std::make_shared<InputStreamState>(
            InputStreamState{groupText, now - STAMP_START_AGE, now - STAMP_START_AGE});
      }
      SendStreamRequestToOwner(groupText, "activate");
      StartGroupMonitor(groupSocket, groupText);
    }
  } catch (const std::exception& e) {
    NET_LOG(LOG_ERROR, "Exception in UpdateAudioMulticastGroups: %s", e.what());
  }
}

void NetworkManager::LeaveAllMulticastGroups() {
  std::vector<GroupSocketPtr> sockets;
  {
    std::lock_guard lock(rxStreamsMutex);
    // rxStreamsMutex is held across these sends, so SendStreamRequestToOwner and whatever it calls
    // must not take it.
    for (const auto& [group, state] : rxStreams) SendStreamRequestToOwner(group, "deactivate");
    // The copied pointers keep the sockets alive while they are closed outside rxStreamsMutex; a
    // monitor's pending handler holds its own reference too.
    sockets = rxGroupSockets;
  }
  if (!sockets.empty()) NET_LOG(LOG_INFO, "Leaving all multicast groups and closing sockets.");
  for (const auto& groupSocket : sockets) {
    std::lock_guard lock(groupSocket->mutex);
    boost::system::error_code ignored;
    // Closing ends the membership, and the group's monitor with it.
    if (groupSocket->socket.is_open()) groupSocket->socket.close(ignored);
  }
  std::lock_guard lock(rxStreamsMutex);
  rxStreams.clear();
  rxGroupSockets.clear();
  activeMcastBase.clear();
}

void NetworkManager::StartGroupMonitor(const GroupSocketPtr& socket, const std::string& group) {
  auto timer = std::make_shared<asio::steady_timer>(ioContext);
  {
    std::lock_guard lock(socket->mutex);
    boost::system::error_code ignored;
    // The tick receives on the I/O thread with the socket lock held. A blocking receive on a
    // silent group would stall that thread and any thread trying to leave the group.
    socket->socket.non_blocking(true, ignored);
  }
  timer->expires_after(MONITOR_FIRST_WAIT);
  // The handler owns the timer, which keeps it alive between ticks. When a tick returns without
  // re-arming, the last references go and the chain ends.
  timer->async_wait([this, timer, socket, group](const boost::system::error_code& ec) {
    GroupMonitorTick(ec, timer, socket, group);
  });
}

void NetworkManager::GroupMonitorTick(const boost::system::error_code& ec, TimerPtr timer,
                                      GroupSocketPtr socket, std::string group) {
  if (!running.load() || ec == asio::error::operation_aborted) return;
  std::size_t received = 0;
  boost::system::error_code receiveError;
  {
    std::lock_guard lock(socket->mutex);
    // A left group's monitor ends with its socket instead of ticking on until Stop.
    if (!socket->socket.is_open()) return;
    std::array<char, MONITOR_DATAGRAM_BYTES> dummyBuf;
    // Takes at most one datagram per tick. With nothing queued the call returns an error at once,
    // the stamp stays as it was and ages out of its window.
    received = socket->socket.receive(asio::buffer(dummyBuf), 0, receiveError);
  }
  if (!receiveError && received > 0) {
    std::lock_guard lock(rxStreamsMutex);
    // The socket lock is released by now, so the group may have been left in between; looking it
    // up again avoids bringing back a removed entry.
    const auto entry = rxStreams.find(group);
    if (entry != rxStreams.end()) entry->second->lastPacket = Now();
  }
  timer->expires_after(MONITOR_INTERVAL);
  timer->async_wait([this, timer, socket, group](const boost::system::error_code& next) {
    GroupMonitorTick(next, timer, socket, group);
  });
}

std::vector<InputStreamStatus> NetworkManager::GetInputStreamStates() const {
  const auto now = Now();
  std::vector<InputStreamStatus> states;
  std::lock_guard lock(rxStreamsMutex);
  for (const auto& [group, state] : rxStreams) {
    // The window is twice the poll interval, so a stream received on every tick does not flicker.
    // With audio 1.5 s old and an announcement 30 s old the group is active; once the audio is 3 s
    // old it is SAP only.
    const bool rtp = now - state->lastPacket < RTP_SEEN_WINDOW;
    const bool sapSeen = now - state->lastSap < SAP_SEEN_WINDOW;
    int status = STREAM_STATUS_INACTIVE;
    if (rtp && sapSeen) {
      status = STREAM_STATUS_ACTIVE;
    } else if (sapSeen) {
      status = STREAM_STATUS_SAP_ONLY;
    } else if (rtp) {
      status = STREAM_STATUS_RTP_ONLY;
    }
    states.push_back({group, status});
  }
  return states;
}

std::string NetworkManager::GetActiveMcastBase() const {
  std::lock_guard lock(rxStreamsMutex);
  return activeMcastBase;
}

void NetworkManager::StampSapSeen(const std::string& group) {
  std::lock_guard lock(rxStreamsMutex);
  // Announcements for groups that were not joined find no entry here and are ignored.
  const auto entry = rxStreams.find(group);
  if (entry != rxStreams.end()) entry->second->lastSap = Now();
}

// Does nothing unless the role is "owned" and an owner is set, so callers need not check first.
void NetworkManager::SendStreamRequestToOwner(const std::string& group, const std::string& action) {
  if (group.empty()) return;
  const AppConfig cfg = GetConfig();
  if (std::strcmp(cfg.NetRole, "owned") != 0 || cfg.Owner[0] == '\0') return;
  const std::string message =
      SerializeLine({{"streamrequest", {{"action", action}, {"multicast_address", group}}}});
  const std::string owner = cfg.Owner;
  for (const auto& connection : ListedConnections(&owner)) {
    // Caught per connection, so one that fails does not keep the request from the others.
    try {
      boost::system::error_code ec;
      if (connection->WriteAll(message, ec)) {
        NET_LOG(LOG_INFO, "Sent streamrequest '%s' for %s to owner %s", action.c_str(), group.c_str(),
                owner.c_str());
      } else {
        NET_LOG(LOG_WARN, "Failed to send streamrequest to owner (%s): %s", owner.c_str(),
                ec.message().c_str());
      }
    } catch (const std::exception& e) {
      NET_LOG(LOG_ERROR, "Error sending streamrequest: %s", e.what());
    }
  }
}
