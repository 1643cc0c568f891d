#include "SapPackets.h"

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <cstring>

#include "WendrixConstants.h"

namespace {

// Peers of the first installations read the discovery packet with this length
// and no authentication data; the SDP text still starts at byte 8.
constexpr std::uint8_t DISCOVERY_AUTH_LENGTH = 1;
// Stream ids are one octet; a stored channel count beyond that is no plan to announce.
constexpr int MAX_ANNOUNCED_STREAMS = 256;

SapPacket Packet(std::uint8_t flags, std::uint8_t authLength, const boost::asio::ip::address_v4& origin,
                 const std::string& sdp) {
  SapHeader header{};
  header.flags = flags;
  header.authLength = authLength;
  header.msgIdHash[0] = static_cast<std::uint8_t>(SAP_MSG_ID_HASH >> 8);
  header.msgIdHash[1] = static_cast<std::uint8_t>(SAP_MSG_ID_HASH & 0xFF);
  const auto originBytes = origin.to_bytes();
  std::copy(originBytes.begin(), originBytes.end(), header.originSource);

  SapPacket packet(sizeof(header) + sdp.size());
  std::memcpy(packet.data(), &header, sizeof(header));
  std::memcpy(packet.data() + sizeof(header), sdp.data(), sdp.size());
  return packet;
}

std::string ChannelList(int index) {
  std::string items;
  const int first = index * static_cast<int>(wendrix::CHANNELS_PER_STREAM) + 1;
  for (int k = 0; k < static_cast<int>(wendrix::CHANNELS_PER_STREAM); ++k) {
    if (k > 0) items += ',';
    items += "CH" + std::to_string(first + k);
  }
  return items;
}

}  // namespace

SapPacket BuildDiscoveryPacket(const std::string& deviceName,
                               const boost::asio::ip::address_v4& interfaceAddress) {
  // The rtpmap is fixed: the discovery describes the machine, not a stream.
  const std::string sdp =
      "v=0\r\n"
      "o=" +
      deviceName + " 1 1 IN IP4 " + interfaceAddress.to_string() +
      "\r\n"
      "s=" +
      deviceName +
      " (Discovery)\r\n"
      "c=IN IP4 " +
      SAP_MULTICAST_ADDRESS +
      "/32\r\n"
      "t=0 0\r\n"
      "m=audio 5004 RTP/AVP 98\r\n"
      "a=rtpmap:98 L24/48000/8\r\n"
      "a=ts-refclk:ptp=IEEE1588-2008:00-11-22-FF-FE-33-44-55:0\r\n"
      "a=tool:AES67agent/" +
      deviceName + "\r\n";
  return Packet(wendrix::SAP_FLAGS_ANNOUNCE, DISCOVERY_AUTH_LENGTH, interfaceAddress, sdp);
}

SapPacket BuildStreamPacket(const std::string& deviceName,
                            const boost::asio::ip::address_v4& interfaceAddress, int index,
                            std::uint32_t group, int sampleRate, bool deletion) {
  // The "i=" line after the attributes and the missing CR LF after "a=recvonly"
  // are what deployed peers parse; both stay.
  const std::string sdp =
      "v=0\r\n"
      "o=" +
      deviceName + " 0 0 IN IP4 " + interfaceAddress.to_string() +
      "\r\n"
      "s=" +
      deviceName + "_Stream " + std::to_string(index + 1) +
      "\r\n"
      "c=IN IP4 " +
      boost::asio::ip::address_v4(group).to_string() +
      "/32\r\n"
      "t=0 0\r\n"
      "m=audio 5004 RTP/AVP 98\r\n"
      "a=rtpmap:98 L24/" +
      std::to_string(sampleRate) +
      "/8\r\n"
      "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-00-00-00:0\r\n"
      "a=mediaclk:direct=0\r\n"
      "a=ptime:0.500\r\n"
      "a=tool:AES67agent/ASIODriver\r\n"
      "i=8 channels:" +
      ChannelList(index) +
      "\r\n"
      "a=recvonly";
  const std::uint8_t flags = deletion ? wendrix::SAP_FLAGS_DELETE : wendrix::SAP_FLAGS_ANNOUNCE;
  return Packet(flags, 0, interfaceAddress, sdp);
}

std::vector<std::uint32_t> AnnouncedStreamGroups(const AppConfig& cfg, const std::string& base) {
  if (!cfg.TxEnable || cfg.OutputChannels <= 0) return {};
  boost::system::error_code ec;
  const auto baseAddress = boost::asio::ip::make_address_v4(base, ec);
  // Text that is no address would otherwise become 255.255.255.255, 0.0.0.0, 0.0.0.1 ...
  if (ec) return {};
  const int channelsPerStream = static_cast<int>(wendrix::CHANNELS_PER_STREAM);
  // A started group of channels counts as a stream.
  const int started = cfg.OutputChannels / channelsPerStream + (cfg.OutputChannels % channelsPerStream != 0);
  const int count = std::min(started, MAX_ANNOUNCED_STREAMS);
  std::vector<std::uint32_t> groups;
  for (int k = 0; k < count; ++k) groups.push_back(baseAddress.to_uint() + static_cast<std::uint32_t>(k));
  return groups;
}

std::optional<std::string> FirstConnectionAddress(std::string_view datagram) {
  constexpr std::string_view CONNECTION_PREFIX = "c=IN IP4 ";
  const auto prefix = datagram.find(CONNECTION_PREFIX);
  if (prefix == std::string_view::npos) return std::nullopt;
  const auto start = prefix + CONNECTION_PREFIX.size();
  const auto end = datagram.find_first_of("\r\n/", start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(datagram.substr(start, end - start));
}
