/*
 * Checks the SAP packet code without a network or a manager. Built packets are compared as a hex
 * dump of their first bytes plus the whole SDP text behind the SapHeader, so a change of a single
 * character in either shows. The other tests cover which multicast groups a configuration
 * announces, and which address is taken from a received datagram.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "SapPackets.h"

namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;

// Stops at the end of a packet shorter than count, so such a packet fails the comparison instead
// of being read past its end.
std::string Hex(const SapPacket& packet, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count && i < packet.size(); ++i) {
    // Room for a space, two hex digits and the terminating zero.
    char byte[4];
    std::snprintf(byte, sizeof(byte), i == 0 ? "%02X" : " %02X", packet[i]);
    text += byte;
  }
  return text;
}

std::string Sdp(const SapPacket& packet) {
  // The packet must hold at least a whole SapHeader, or the range would start behind its end.
  return std::string(packet.begin() + sizeof(SapHeader), packet.end());
}

// Gives the address as a number in host order, so the next group is this plus one. Text that is no
// address throws.
std::uint32_t Group(const char* text) { return make_address_v4(text).to_uint(); }

TEST(SapPackets, DiscoveryPacketIsByteExact) {
  const SapPacket packet = BuildDiscoveryPacket("STUDIO-PC", make_address_v4("192.168.1.20"));
  // Authentication length 1 without authentication data: the SDP text still starts at byte 8.
  EXPECT_EQ(Hex(packet, 15), "20 01 12 34 C0 A8 01 14 76 3D 30 0D 0A 6F 3D");
  EXPECT_EQ(Sdp(packet),
            "v=0\r\n"
            "o=STUDIO-PC 1 1 IN IP4 192.168.1.20\r\n"
            "s=STUDIO-PC (Discovery)\r\n"
            "c=IN IP4 239.255.255.255/32\r\n"
            "t=0 0\r\n"
            "m=audio 5004 RTP/AVP 98\r\n"
            "a=rtpmap:98 L24/48000/8\r\n"
            "a=ts-refclk:ptp=IEEE1588-2008:00-11-22-FF-FE-33-44-55:0\r\n"
            "a=tool:AES67agent/STUDIO-PC\r\n");
}

TEST(SapPackets, StreamAnnouncementIsByteExactAndItsDeletionDiffersOnlyInTheFirstByte) {
  const auto origin = make_address_v4("10.0.0.5");
  // Stream index 0 stays 0 in the o= line but becomes "Stream 1" and channels CH1 to CH8 in the
  // texts for people. The last line, a=recvonly, has no line break after it.
  const SapPacket announcement = BuildStreamPacket("STUDIO-PC", origin, 0, Group("239.69.1.0"), 96000, false);
  EXPECT_EQ(Hex(announcement, 13), "20 00 12 34 0A 00 00 05 76 3D 30 0D 0A");
  EXPECT_EQ(Sdp(announcement),
            "v=0\r\n"
            "o=STUDIO-PC 0 0 IN IP4 10.0.0.5\r\n"
            "s=STUDIO-PC_Stream 1\r\n"
            "c=IN IP4 239.69.1.0/32\r\n"
            "t=0 0\r\n"
            "m=audio 5004 RTP/AVP 98\r\n"
            "a=rtpmap:98 L24/96000/8\r\n"
            "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-00-00-00:0\r\n"
            "a=mediaclk:direct=0\r\n"
            "a=ptime:0.500\r\n"
            "a=tool:AES67agent/ASIODriver\r\n"
            "i=8 channels:CH1,CH2,CH3,CH4,CH5,CH6,CH7,CH8\r\n"
            "a=recvonly");

  const SapPacket deletion = BuildStreamPacket("STUDIO-PC", origin, 0, Group("239.69.1.0"), 96000, true);
  EXPECT_EQ(Hex(deletion, 13), "24 00 12 34 0A 00 00 05 76 3D 30 0D 0A");
  // The sizes are asserted first because std::equal takes the length from the deletion alone and
  // would read past a shorter announcement.
  ASSERT_EQ(deletion.size(), announcement.size());
  EXPECT_TRUE(std::equal(deletion.begin() + 1, deletion.end(), announcement.begin() + 1));
}

// The i= and s= lines of the last stream show the channel numbering and the stream index.
struct PlanCase {
  int outputChannels;
  bool txEnable;
  const char* base;
  // In announcing order, counting up from base; empty when nothing may be announced.
  std::vector<const char*> groups;
  const char* lastSession;
  const char* lastChannels;
};

TEST(SapPackets, AnnouncedStreamsFollowChannelsTransmissionAndBase) {
  const PlanCase cases[] = {
      {64,
       true,
       "239.69.1.0",
       {"239.69.1.0", "239.69.1.1", "239.69.1.2", "239.69.1.3", "239.69.1.4", "239.69.1.5", "239.69.1.6",
        "239.69.1.7"},
       "s=PC_Stream 8",
       "i=8 channels:CH57,CH58,CH59,CH60,CH61,CH62,CH63,CH64"},
      {12,
       true,
       "239.69.1.0",
       {"239.69.1.0", "239.69.1.1"},
       "s=PC_Stream 2",
       "i=8 channels:CH9,CH10,CH11,CH12,CH13,CH14,CH15,CH16"},
      {24,
       true,
       "239.1.2.254",
       {"239.1.2.254", "239.1.2.255", "239.1.3.0"},
       "s=PC_Stream 3",
       "i=8 channels:CH17,CH18,CH19,CH20,CH21,CH22,CH23,CH24"},
      {0, true, "239.69.1.0", {}, nullptr, nullptr},
      {-8, true, "239.69.1.0", {}, nullptr, nullptr},
      {64, false, "239.69.1.0", {}, nullptr, nullptr},
      {64, true, "", {}, nullptr, nullptr},
      // Text that is no address never turns into 255.255.255.255, 0.0.0.0, 0.0.0.1 ...
      {64, true, "239.69.1.x", {}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.outputChannels) + (c.txEnable ? " on " : " off ") + c.base);
    AppConfig cfg;
    cfg.OutputChannels = c.outputChannels;
    cfg.TxEnable = c.txEnable;
    const auto groups = AnnouncedStreamGroups(cfg, c.base);
    std::vector<std::string> texts;
    for (const auto group : groups) texts.push_back(address_v4(group).to_string());
    EXPECT_EQ(texts, std::vector<std::string>(c.groups.begin(), c.groups.end()));
    // Without groups there is no last stream to build, and a null text cannot become a
    // std::string.
    if (groups.empty() || c.lastSession == nullptr) continue;
    const int last = static_cast<int>(groups.size()) - 1;
    const std::string sdp =
        Sdp(BuildStreamPacket("PC", make_address_v4("10.0.0.5"), last, groups.back(), 48000, false));
    // The line break is part of the search, so "Stream 2" cannot match the start of a "Stream 20".
    EXPECT_NE(sdp.find(std::string(c.lastSession) + "\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find(std::string(c.lastChannels) + "\r\na=recvonly"), std::string::npos) << sdp;
  }
}

TEST(SapPackets, AStoredChannelCountBeyondTheStreamIdsIsBounded) {
  AppConfig cfg;
  cfg.TxEnable = true;
  // 1 << 30 channels would make 134217728 streams; the list ends at 256, which here are the groups
  // .0 to .255.
  cfg.OutputChannels = 1 << 30;
  const auto groups = AnnouncedStreamGroups(cfg, "239.69.1.0");
  ASSERT_EQ(groups.size(), 256u);
  EXPECT_EQ(address_v4(groups.back()).to_string(), "239.69.1.255");
}

TEST(SapPackets, FirstConnectionAddress) {
  // The length is given because the header contains zero bytes. Its first byte, 24, is that of a
  // deletion, and the address is found all the same.
  const std::string header("\x24\x00\x12\x34\x0A\x00\x00\x05", 8);
  // An address ends at a slash or a line break; a c= line cut off before either gives no result,
  // since its address may be incomplete. Blanks and leading zeros are kept.
  const struct {
    std::string datagram;
    std::optional<std::string> address;
  } cases[] = {
      {header + "v=0\r\nc=IN IP4 239.69.1.20/32\r\nt=0 0\r\n", "239.69.1.20"},
      {header + "v=0\r\nc=IN IP4 239.69.1.20\r\nt=0 0\r\n", "239.69.1.20"},
      {"c=IN IP4 239.69.1.20\n", "239.69.1.20"},
      // The first c= line hides those of the media descriptions.
      {"c=IN IP4 239.69.1.21/32\r\nm=audio 5004 RTP/AVP 98\r\nc=IN IP4 239.69.1.22/32\r\n", "239.69.1.21"},
      // Taken as written; only the exact text of a joined group matches it.
      {"c=IN IP4 239.069.1.20/32\r\n", "239.069.1.20"},
      {"c=IN IP4  239.69.1.20 /32\r\n", " 239.69.1.20 "},
      {"c=IN IP4 239.69.1.20", std::nullopt},
      {"c=IN IP6 ff0e::1/32\r\n", std::nullopt},
      {"v=0\r\ns=none\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstConnectionAddress(c.datagram), c.address) << c.datagram;
  }
}

}  // namespace
