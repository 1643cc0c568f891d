/*
 * Checks, byte for byte, the 54-byte Ethernet, IPv4, UDP and RTP header of a sent audio packet,
 * and the checksum and multicast MAC functions on their own. The template comes first:
 * BuildTxTemplate writes the fixed fields, then BuildTxPacketHeader combines them with addresses,
 * payload size, sequence number and timestamp. Buffers compared whole are filled with 0xEE
 * beforehand, so a byte that is never written shows up.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "PacketBuilders.h"

namespace wendrix {
namespace {

using Header = std::array<std::uint8_t, RTP_FRAME_HEADER_SIZE>;

// Gives the address in host order. The octets are widened before the shift because a uint8_t
// promotes to int, and 239 << 24 does not fit in one.
constexpr std::uint32_t Ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

TEST(IpChecksum, KnownHeadersAndOddLength) {
  // A textbook header (checksum field zero) and the same header with its
  // checksum in place, which must sum to zero.
  std::vector<std::uint8_t> header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                      0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  EXPECT_EQ(IpChecksum(header.data(), 20), 0xB861);
  header[10] = 0xB8;
  header[11] = 0x61;
  EXPECT_EQ(IpChecksum(header.data(), 20), 0x0000);
  const std::uint8_t odd[] = {0x01, 0x02, 0x03};  // 0x0102 + 0x0300
  EXPECT_EQ(IpChecksum(odd, 3), 0xFBFD);
  // The sum is 0x1FFFF. Folding the carry once gives 0x10000, which carries again, so a second
  // fold is needed to reach 0x0001 and its complement 0xFFFE.
  const std::uint8_t carries[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01};
  EXPECT_EQ(IpChecksum(carries, 6), 0xFFFE);
}

TEST(MulticastMac, KeepsTheLow23BitsOfTheGroup) {
  struct Case {
    std::uint32_t group;
    std::array<std::uint8_t, 6> mac;
  };
  const Case cases[] = {
      {Ip(239, 1, 2, 1), {0x01, 0x00, 0x5E, 0x01, 0x02, 0x01}},
      {Ip(239, 69, 1, 20), {0x01, 0x00, 0x5E, 0x45, 0x01, 0x14}},
      {Ip(239, 255, 255, 255), {0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFF}},
      {Ip(239, 129, 2, 3), {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}},
      {Ip(224, 128, 0, 1), {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}},
      {Ip(225, 0, 0, 0), {0x01, 0x00, 0x5E, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 6> mac{};
    MulticastMac(c.group, mac.data());
    EXPECT_EQ(mac, c.mac) << std::hex << c.group;
  }
}

TEST(TxTemplate, HoldsTheFixedFieldsAndNoIpv4Part) {
  Header header;
  header.fill(0xEE);
  BuildTxTemplate(header.data(), Ip(239, 69, 1, 0), 24);
  // UDP length 0x5C is 92: 8 bytes of UDP header, 12 of RTP and 24 samples of 3 bytes.
  // BuildTxPacketHeader later replaces it to match the real payload.
  const Header expected = {0x01, 0x00, 0x5E, 0x45, 0x01, 0x00, 0x00, 0x22, 0x48, 0x99, 0xAA, 0xBB, 0x08, 0x00,
                           0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                           0,    0,    0,    0,    0,    0,    0x13, 0x8C, 0x13, 0x8C, 0x00, 0x5C, 0x00, 0x00,
                           0x80, 0x62, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x39};
  EXPECT_EQ(header, expected);
}

// Whole headers as they leave the wire, with their IPv4 checksums.
TEST(TxPacketHeader, GoldenFrames) {
  struct Case {
    const char* name;
    std::uint32_t base;
    std::uint32_t samplesPerPacket;
    std::uint32_t source;
    std::uint32_t destination;
    std::uint32_t payload;
    std::uint16_t sequence;
    std::uint32_t timestamp;
    Header expected;
  };
  // 576 bytes are 8 channels of 24 three-byte samples, which gives a UDP length of 596 (0x0254)
  // and an IPv4 length of 616 (0x0268). In the second case the MAC must follow the destination,
  // since the template was built for 239.1.1.250.
  const Case cases[] = {
      {"48 kHz, stream 0",
       Ip(239, 69, 1, 0),
       24,
       Ip(192, 168, 1, 10),
       Ip(239, 69, 1, 0),
       576,
       0x1234,
       0x00ABCDEF,
       {0x01, 0x00, 0x5E, 0x45, 0x01, 0x00, 0x00, 0x22, 0x48, 0x99, 0xAA, 0xBB, 0x08, 0x00,
        0x45, 0xB8, 0x02, 0x68, 0x00, 0x00, 0x40, 0x00, 0x80, 0x11, 0x45, 0xD5, 0xC0, 0xA8,
        0x01, 0x0A, 0xEF, 0x45, 0x01, 0x00, 0x13, 0x8C, 0x13, 0x8C, 0x02, 0x54, 0x00, 0x00,
        0x80, 0x62, 0x12, 0x34, 0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x00, 0x30, 0x39}},
      {"96 kHz, stream 7 of base 239.1.1.250 crosses into 239.1.2.1",
       Ip(239, 1, 1, 250),
       48,
       Ip(10, 0, 0, 5),
       Ip(239, 1, 1, 250) + 7,
       1152,
       0xFFFF,
       0xFFFFFFD0,
       {0x01, 0x00, 0x5E, 0x01, 0x02, 0x01, 0x00, 0x22, 0x48, 0x99, 0xAA, 0xBB, 0x08, 0x00,
        0x45, 0xB8, 0x04, 0xA8, 0x00, 0x00, 0x40, 0x00, 0x80, 0x11, 0xFA, 0x85, 0x0A, 0x00,
        0x00, 0x05, 0xEF, 0x01, 0x02, 0x01, 0x13, 0x8C, 0x13, 0x8C, 0x04, 0x94, 0x00, 0x00,
        0x80, 0x62, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xD0, 0x00, 0x00, 0x30, 0x39}},
  };
  for (const Case& c : cases) {
    Header txTemplate;
    BuildTxTemplate(txTemplate.data(), c.base, c.samplesPerPacket);
    Header header;
    header.fill(0xEE);
    BuildTxPacketHeader(header.data(), txTemplate.data(), c.source, c.destination, c.payload, c.sequence,
                        c.timestamp);
    EXPECT_EQ(header, c.expected) << c.name;
    EXPECT_EQ(IpChecksum(header.data() + IPV4_OFFSET, IPV4_HEADER_SIZE), 0) << c.name;
  }
}

TEST(TxPacketHeader, ChecksumFollowsEveryField) {
  Header txTemplate;
  BuildTxTemplate(txTemplate.data(), Ip(239, 69, 1, 0), 24);
  Header first;
  Header second;
  BuildTxPacketHeader(first.data(), txTemplate.data(), Ip(192, 168, 1, 10), Ip(239, 69, 1, 0), 576, 1, 24);
  BuildTxPacketHeader(second.data(), txTemplate.data(), Ip(192, 168, 1, 11), Ip(239, 69, 1, 1), 576, 2, 48);
  // Bytes 24 and 25 hold the IPv4 checksum. Both addresses are one higher in the second header,
  // which moves it from 0x45D5 to 0x45D3; sequence number and timestamp lie outside its range.
  EXPECT_NE(first[24] << 8 | first[25], second[24] << 8 | second[25]);
  EXPECT_EQ(IpChecksum(second.data() + IPV4_OFFSET, IPV4_HEADER_SIZE), 0);
}

}  // namespace
}  // namespace wendrix
