/*
 * Builds the bytes of a stream's announcement without sending them. The SDP text describes the
 * stream, and the packet puts the SAP header and the payload type in front of it. An announcement
 * and its deletion differ only in the flags byte.
 */
#include "SapAnnouncement.h"

#include <arpa/inet.h>

#include <cstring>

namespace kemvo::peers {

namespace {

constexpr std::uint8_t SAP_ANNOUNCE = 0x20;
constexpr std::uint8_t SAP_DELETE = 0x24;

}  // namespace

std::string DottedAddress(std::uint32_t hostOrder) {
  in_addr address{htonl(hostOrder)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

// The message hash also serves as the session id in the origin line, so both stay the same for as
// long as the stream's fields do.
std::string StreamSdp(const AnnouncedStream& stream) {
  const std::string type = std::to_string(stream.payloadType);
  const std::string lines[] = {
      "v=0",
      "o=- " + std::to_string(stream.messageIdHash) + " 0 IN IP4 " + DottedAddress(stream.origin),
      "s=" + stream.sessionName,
      "c=IN IP4 " + DottedAddress(stream.group) + "/32",
      "t=0 0",
      "a=clock-domain:PTPv2 0",
      "m=audio 5004 RTP/AVP " + type,
      "a=rtpmap:" + type + " L24/" + std::to_string(stream.sampleRate) + "/" +
          std::to_string(stream.channels),
      "a=ptime:0.5",
      "a=ts-refclk:ptp=IEEE1588-2008:00-00-00-FF-FE-00-00-00:0",
      "a=mediaclk:direct=0",
      "a=recvonly",
  };
  std::string sdp;
  for (const std::string& line : lines) sdp += line + "\r\n";
  return sdp;
}

std::vector<std::uint8_t> SapPacket(const AnnouncedStream& stream, bool deletion) {
  SapHeader header{};
  header.flags = deletion ? SAP_DELETE : SAP_ANNOUNCE;
  header.messageIdHash[0] = static_cast<std::uint8_t>(stream.messageIdHash >> 8);
  header.messageIdHash[1] = static_cast<std::uint8_t>(stream.messageIdHash);
  const std::uint32_t origin = htonl(stream.origin);
  std::memcpy(header.originatingSource, &origin, sizeof(origin));

  std::vector<std::uint8_t> packet(sizeof(header));
  std::memcpy(packet.data(), &header, sizeof(header));
  // The 1 added to the length copies the terminating NUL too: 8 header bytes and 16 of payload
  // type put the SDP at offset 24.
  packet.insert(packet.end(), SAP_PAYLOAD_TYPE, SAP_PAYLOAD_TYPE + std::strlen(SAP_PAYLOAD_TYPE) + 1);
  const std::string sdp = StreamSdp(stream);
  packet.insert(packet.end(), sdp.begin(), sdp.end());
  return packet;
}

}  // namespace kemvo::peers
