#include <gtest/gtest.h>

#include <string>

#include "SdpParse.h"

namespace wendrix {
namespace {

constexpr std::int32_t kInt32Max = 0x7FFFFFFF;

std::string SessionName(const SdpFields& f) {
  return f.SessionNameText == nullptr ? std::string("<none>")
                                      : std::string(f.SessionNameText, f.SessionNameLength);
}

// A remote device's announcement as the receive path hands it over: the text
// starts 25 bytes into the SAP packet, i.e. with the second character of "v=0".
TEST(ScanSdp, ReadsARemoteAnnouncementFromTheSecondCharacterOn) {
  const char* text =
      "=0\r\n"
      "o=- 1311738121 1311738121 IN IP4 192.168.1.50\r\n"
      "s=Stagebox 1\r\n"
      "c=IN IP4 239.69.1.21/32\r\n"
      "t=0 0\r\n"
      "m=audio 5004 RTP/AVP 98\r\n"
      "a=rtpmap:98 L24/48000/8\r\n"
      "a=ptime:0.500\r\n";
  const SdpFields f = ScanSdp(text);
  EXPECT_EQ(f.RtpmapFound, 1);
  EXPECT_EQ(f.PayloadType, 98);
  EXPECT_EQ(f.SampleRate, 48000);
  EXPECT_EQ(f.Channels, 8);
  EXPECT_EQ(f.PacketTimeUs, 500);
  EXPECT_EQ(f.ConnectionAddress, 0xEF450115u);
  // The carriage return belongs to the line and so to the name.
  EXPECT_EQ(SessionName(f), "Stagebox 1\r");
}

TEST(ScanSdp, ConnectionAddressEndsAtAnyOtherCharacter) {
  struct Case {
    const char* text;
    std::uint32_t address;
  };
  const Case cases[] = {
      {"c=IN IP4 239.69.1.21/32\r\n", 0xEF450115u},
      {"c=IN IP4 239.69.1.21", 0xEF450115u},         // end of the text
      {"c=IN IP4 239.69.1.21 junk\n", 0xEF450115u},  // a blank ends it
      {"c=IN IP4 1.2.3.4.5\n", 0x01020304u},         // a fourth '.' ends it
      {"c=IN IP4 300.1.2.3\n", 0x2C010203u},         // an octet wraps modulo 256
      {"c=IN IP4 1.2\n", 0x01000002u},               // the last octet goes to the low byte
      {"C=IN IP4 239.69.1.21\n", 0u},                // prefixes are case-sensitive
      {"c=IN IP6 ff02::1\n", 0u},
      {"c=IN IP4 239.69.1.21\nc=IN IP4 239.69.1.22\n", 0xEF450116u},  // the later line wins
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanSdp(c.text).ConnectionAddress, c.address) << c.text;
  }
}

TEST(ScanSdp, PacketTimeInMicroseconds) {
  struct Case {
    const char* value;
    std::int32_t us;
  };
  const Case cases[] = {
      {"0.500", 500},
      {"1", 1000},
      {"0.125", 125},
      {"0.3334", 333},
      {"4.", 4000},
      {"0.5ms", 500},
      {"2\r", 2000},
      {"", 0},
      {"x1", 0},
      // From the LAN: saturates, never wraps.
      {"99999999999999", kInt32Max},
      {"2147484.000", kInt32Max},
  };
  for (const Case& c : cases) {
    const std::string line = std::string("a=ptime:") + c.value + "\n";
    EXPECT_EQ(ScanSdp(line.c_str()).PacketTimeUs, c.us) << c.value;
  }
}

TEST(ScanSdp, RtpmapNeedsTypeRateAndChannels) {
  struct Case {
    const char* line;
    std::int32_t found, type, rate, channels;
  };
  const Case cases[] = {
      {"a=rtpmap:98 L24/48000/8\r", 1, 98, 48000, 8},
      {"a=rtpmap:98 L24/48000", 0, 0, 0, 0},            // no channel count: nothing stored
      {"a=rtpmap:98L24/48000/8", 0, 0, 0, 0},           // no blank after the type
      {"a=rtpmap:97 L24/96 000/2/x", 1, 97, 96000, 2},  // only the digits count
      {"a=rtpmap:98 L16/-48000/-8", 1, 98, 48000, 8},   // a sign is not a digit
      {"a=rtpmap:98 L24/99999999999999999999/4294967297", 1, 98, kInt32Max, kInt32Max},
      // Each field is cut to 31 characters before it is read.
      {"a=rtpmap:98 L24/00000000000000000000000000000048000/8", 1, 98, 4, 8},
  };
  for (const Case& c : cases) {
    const SdpFields f = ScanSdp(c.line);
    EXPECT_EQ(f.RtpmapFound, c.found) << c.line;
    EXPECT_EQ(f.PayloadType, c.type) << c.line;
    EXPECT_EQ(f.SampleRate, c.rate) << c.line;
    EXPECT_EQ(f.Channels, c.channels) << c.line;
  }
}

TEST(ScanSdp, RtpmapIsReadFromItsFirst255CharactersOnly) {
  std::string longName(240, 'L');
  const std::string cut = "a=rtpmap:98 " + longName + "/48000/8\n";  // second '/' beyond 255
  EXPECT_EQ(ScanSdp(cut.c_str()).RtpmapFound, 0);
  const std::string fits = "a=rtpmap:98 " + std::string(200, 'L') + "/48000/8\n";
  EXPECT_EQ(ScanSdp(fits.c_str()).SampleRate, 48000);
}

TEST(ScanSdp, SessionNameIsTheRestOfItsLastLine) {
  const std::string longName(5000, 'n');
  const std::string text = "s=first\ns=" + longName;
  const SdpFields f = ScanSdp(text.c_str());
  EXPECT_EQ(SessionName(f), longName);
  EXPECT_EQ(SessionName(ScanSdp("v=0\n")), "<none>");
  EXPECT_EQ(SessionName(ScanSdp("s=\n")), "");
}

TEST(ScanSdp, EmptyOrMissingTextGivesZeros) {
  for (const char* text : {static_cast<const char*>(nullptr), "", "\n\n\n", "garbage without lines"}) {
    const SdpFields f = ScanSdp(text);
    EXPECT_EQ(f.RtpmapFound, 0);
    EXPECT_EQ(f.ConnectionAddress, 0u);
    EXPECT_EQ(f.PacketTimeUs, 0);
    EXPECT_EQ(f.SessionNameText, nullptr);
  }
}

TEST(SamplesPerPacketOf, RateTimesPacketTimeWithoutWrapping) {
  EXPECT_EQ(SamplesPerPacketOf(48000, 500), 24);
  EXPECT_EQ(SamplesPerPacketOf(96000, 500), 48);
  EXPECT_EQ(SamplesPerPacketOf(48000, 1000), 48);
  EXPECT_EQ(SamplesPerPacketOf(48000, 0), 0);
  // 96000 x 50000 does not fit 32 bits; a 32-bit product would give 505.
  EXPECT_EQ(SamplesPerPacketOf(96000, 50000), 4800);
  EXPECT_EQ(SamplesPerPacketOf(kInt32Max, kInt32Max), kInt32Max);
}

}  // namespace
}  // namespace wendrix
