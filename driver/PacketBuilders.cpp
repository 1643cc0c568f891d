/*
 * Writes the headers of outgoing RTP packets byte by byte in network order. BuildTxTemplate
 * prepares once what stays the same for a binding, and BuildTxPacketHeader copies that template
 * for each packet and overwrites the parts that vary. The smaller builders each fill one protocol
 * header at the pointer they are given and check no bounds, so the caller provides the room.
 */
#include "PacketBuilders.h"

#include "ByteOrder.h"

namespace wendrix {

std::uint16_t IpChecksum(const std::uint8_t* data, std::uint32_t length) {
  std::uint64_t sum = 0;
  std::uint32_t i = 0;
  for (; i + 1 < length; i += 2) sum += LoadBe16(data + i);
  // A last odd byte counts as the high half of its word: 0xAB adds 0xAB00.
  if (i < length) sum += static_cast<std::uint32_t>(data[i]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // One fold can carry again, hence the loop: 0x2FFFF becomes 0x10001, then 0x0002, and the result
  // is 0xFFFD.
  return static_cast<std::uint16_t>(~sum);
}

void MulticastMac(std::uint32_t group, std::uint8_t* mac) {
  mac[0] = 0x01;
  mac[1] = 0x00;
  mac[2] = 0x5E;
  mac[3] = static_cast<std::uint8_t>((group >> 16) & 0x7F);
  mac[4] = static_cast<std::uint8_t>(group >> 8);
  mac[5] = static_cast<std::uint8_t>(group);
}

void BuildEthernetHeader(std::uint8_t* out, const std::uint8_t* destinationMac,
                         const std::uint8_t* sourceMac) {
  for (std::uint32_t i = 0; i < MAC_ADDRESS_SIZE; ++i) {
    out[i] = destinationMac[i];
    out[MAC_ADDRESS_SIZE + i] = sourceMac[i];
  }
  StoreBe16(out + 12, 0x0800);
}

void BuildIpv4Header(std::uint8_t* out, std::uint32_t source, std::uint32_t destination,
                     std::uint16_t totalLength) {
  // Version 4 and a header of five 32-bit words, 20 bytes without options.
  out[0] = 0x45;
  out[1] = TX_IP_TOS;
  StoreBe16(out + 2, totalLength);
  StoreBe16(out + 4, 0);
  StoreBe16(out + 6, 0x4000);
  out[8] = TX_IP_TTL;
  out[9] = 17;
  // The checksum covers its own field, which must be zero while the sum is taken.
  StoreBe16(out + 10, 0);
  StoreBe32(out + 12, source);
  StoreBe32(out + 16, destination);
  StoreBe16(out + 10, IpChecksum(out, IPV4_HEADER_SIZE));
}

void BuildUdpHeader(std::uint8_t* out, std::uint16_t sourcePort, std::uint16_t destinationPort,
                    std::uint16_t length) {
  StoreBe16(out, sourcePort);
  StoreBe16(out + 2, destinationPort);
  StoreBe16(out + 4, length);
  // Zero means no UDP checksum over IPv4, so the payload can change without touching this header.
  StoreBe16(out + 6, 0);
}

void BuildRtpHeader(std::uint8_t* out, std::uint8_t payloadType, std::uint16_t sequence,
                    std::uint32_t timestamp, std::uint32_t ssrc) {
  out[0] = 0x80;
  out[1] = payloadType;
  StoreBe16(out + 2, sequence);
  StoreBe32(out + 4, timestamp);
  StoreBe32(out + 8, ssrc);
}

void BuildTxTemplate(std::uint8_t* header, std::uint32_t multicastBase, std::uint32_t samplesPerPacket) {
  for (std::uint32_t i = 0; i < RTP_FRAME_HEADER_SIZE; ++i) header[i] = 0;
  std::uint8_t destinationMac[MAC_ADDRESS_SIZE];
  MulticastMac(multicastBase, destinationMac);
  BuildEthernetHeader(header, destinationMac, TX_SOURCE_MAC.data());
  // 20 is the UDP and RTP headers; with 48 samples this gives 164. BuildTxPacketHeader replaces it
  // with the real payload's length.
  BuildUdpHeader(header + UDP_OFFSET, RTP_PORT, RTP_PORT,
                 static_cast<std::uint16_t>(3 * samplesPerPacket + 20));
  BuildRtpHeader(header + RTP_OFFSET, SDP_PAYLOAD_TYPE, 0, 0, TX_RTP_SSRC);
}

void BuildTxPacketHeader(std::uint8_t* header, const std::uint8_t* txTemplate, std::uint32_t source,
                         std::uint32_t destination, std::uint32_t payloadLength, std::uint16_t sequence,
                         std::uint32_t timestamp) {
  for (std::uint32_t i = 0; i < RTP_FRAME_HEADER_SIZE; ++i) header[i] = txTemplate[i];
  std::uint8_t destinationMac[MAC_ADDRESS_SIZE];
  MulticastMac(destination, destinationMac);
  // The first three bytes are 01-00-5E for every group and already come from the template.
  for (std::uint32_t i = 3; i < MAC_ADDRESS_SIZE; ++i) header[i] = destinationMac[i];
  // The IPv4 length adds 40 bytes to the payload and the UDP length 20: 1152 bytes give 1192 and
  // 1172. Both are cut to 16 bits, so the payload may not exceed 65495.
  BuildIpv4Header(
      header + IPV4_OFFSET, source, destination,
      static_cast<std::uint16_t>(payloadLength + IPV4_HEADER_SIZE + UDP_HEADER_SIZE + RTP_HEADER_SIZE));
  StoreBe16(header + UDP_OFFSET + 4,
            static_cast<std::uint16_t>(payloadLength + UDP_HEADER_SIZE + RTP_HEADER_SIZE));
  StoreBe16(header + RTP_OFFSET + 2, sequence);
  StoreBe32(header + RTP_OFFSET + 4, timestamp);
}

}  // namespace wendrix
