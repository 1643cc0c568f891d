/*
 * Checks which announced multicast groups the receive plan turns into a table slot and which it
 * refuses with -1. Announce builds the scanned fields of one announcement, PlanFixture the plan
 * they are judged against. In these cases slot k belongs to the address 20 + k above the base,
 * provided k is below the output stream count, rate and packet time match the plan, and no output
 * destination has that address. The last test runs SDP text through ScanSdp first.
 */
#include <gtest/gtest.h>

#include <string>

#include "RxGroupPlan.h"

namespace wendrix {
namespace {

constexpr std::uint32_t kBase = 0xEF450100;  // 239.69.1.0

SdpFields Announce(std::uint32_t group, std::int32_t rate = 48000, std::int32_t packetTimeUs = 500) {
  SdpFields f{};
  f.ConnectionAddress = group;
  f.SampleRate = rate;
  f.RtpmapFound = 1;
  f.Channels = 8;
  f.PacketTimeUs = packetTimeUs;
  return f;
}

struct PlanFixture {
  std::uint32_t destinations[8] = {};
  RxGroupPlan plan{};
  // 16 output channels at 48000 Hz: two output streams, so two receive groups.
  explicit PlanFixture(std::int32_t streams = 2, std::uint32_t rate = 48000) {
    // The array has 8 entries, so streams must not exceed 8; 0 or a negative count leaves the
    // destinations at zero.
    for (std::int32_t k = 0; k < streams; ++k) destinations[k] = kBase + static_cast<std::uint32_t>(k);
    // rate / 2000 is the samples in 0.5 ms: 24 at 48000 Hz, 48 at 96000 Hz. The plan refers to
    // this object's own array, so a later change to destinations is seen through it.
    plan = {rate, rate / 2000, kBase, streams, destinations, 8};
  }
};

TEST(RxSlotForAnnouncement, AcceptsOnlyTheReceiveGroupsAtTheConfiguredRate) {
  PlanFixture fx;
  struct Case {
    const char* what;
    SdpFields fields;
    std::int32_t slot;
  };
  const Case cases[] = {
      {"239.69.1.20", Announce(kBase + 20), 0},
      {"239.69.1.21", Announce(kBase + 21), 1},
      {"239.69.1.22: beyond the output stream count", Announce(kBase + 22), -1},
      {"239.69.1.0: an output group", Announce(kBase), -1},
      {"239.69.1.19", Announce(kBase + 19), -1},
      {"96000 Hz on a 48000 Hz binding", Announce(kBase + 20, 96000), -1},
      {"no c= line", Announce(0), -1},
      {"no rtpmap line", Announce(kBase + 20, 0), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RxSlotForAnnouncement(fx.plan, c.fields), c.slot) << c.what;
  }
}

// A slot of the ring holds one packet time of the driver (0.5 ms): a stream
// with another one is refused as one of another rate is.
TEST(RxSlotForAnnouncement, AcceptsOnlyTheDriversPacketTime) {
  struct Case {
    std::uint32_t rate;
    std::int32_t packetTimeUs;
    std::int32_t slot;
  };
  // Samples are rate times packet time, cut to whole ones: 48000 Hz and 1000 us give 48, not 24.
  // 96000 Hz and 250 us give 24, but that plan wants 48.
  const Case cases[] = {{48000, 500, 0}, {48000, 1000, -1}, {48000, 250, -1},  {48000, 125, -1},
                        {48000, 0, -1},  {96000, 500, 0},   {96000, 1000, -1}, {96000, 250, -1},
                        {48000, 520, 0}};  // 24.96 samples: 24 whole ones
  for (const Case& c : cases) {
    PlanFixture fx(2, c.rate);
    EXPECT_EQ(RxSlotForAnnouncement(fx.plan,
                                    Announce(kBase + 20, static_cast<std::int32_t>(c.rate), c.packetTimeUs)),
              c.slot)
        << c.rate << " Hz, " << c.packetTimeUs << " us";
  }
}

TEST(RxSlotForAnnouncement, RefusesEverythingWithoutOutputStreams) {
  // A negative count must act like 0: read as unsigned it would be huge and would admit the group
  // as slot 0.
  for (std::int32_t streams : {0, -3}) {
    PlanFixture fx(streams);
    EXPECT_FALSE(IsReceiveGroup(fx.plan, kBase + 20));
    EXPECT_EQ(RxSlotForAnnouncement(fx.plan, Announce(kBase + 20)), -1);
  }
}

TEST(RxSlotForAnnouncement, RefusesAGroupThatAnOutputSlotStillNames) {
  PlanFixture fx(8);
  // 23 above the base would be slot 3 of 8, but an output destination with the same address takes
  // precedence. The neighbours 27 and 28 mark the last slot and the first address past it.
  fx.destinations[7] = kBase + 23;  // left from a configuration with another base
  EXPECT_EQ(RxSlotForAnnouncement(fx.plan, Announce(kBase + 23)), -1);
  EXPECT_EQ(RxSlotForAnnouncement(fx.plan, Announce(kBase + 27)), 7);
  EXPECT_EQ(RxSlotForAnnouncement(fx.plan, Announce(kBase + 28)), -1);
}

TEST(RxSlotForAnnouncement, GroupArithmeticWrapsAtTheTopOfTheAddressSpace) {
  std::uint32_t destinations[8] = {};
  const RxGroupPlan plan{48000, 24, 0xFFFFFFF0u, 8, destinations, 8};
  EXPECT_EQ(RxSlotForAnnouncement(plan, Announce(0xFFFFFFF0u + 20)), 0);  // wraps to 4
  // This address is 15 above the base, short of the 20 where the receive groups begin.
  EXPECT_EQ(RxSlotForAnnouncement(plan, Announce(0xFFFFFFFFu)), -1);
}

// The system's own announcements, as the receive path would hand them over
// (the text starts 17 bytes into their SDP), never enter the table.
TEST(RxSlotForAnnouncement, TheSystemsOwnAnnouncementsAreNotRemoteStreams) {
  PlanFixture fx;
  const std::string stream =
      "v=0\r\no=STUDIO-PC 0 0 IN IP4 192.168.1.20\r\ns=STUDIO-PC_Stream 1\r\nc=IN IP4 239.69.1.0/32\r\n"
      "t=0 0\r\nm=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/48000/8\r\n"
      "a=ts-refclk:ptp=IEEE1588-2008:00-1D-C1-FF-FE-00-00-00:0\r\na=mediaclk:direct=0\r\n"
      "a=ptime:0.500\r\na=tool:AES67agent/ASIODriver\r\ni=8 channels:CH1,CH2,CH3,CH4,CH5,CH6,CH7,CH8\r\n"
      "a=recvonly";
  const std::string discovery =
      "v=0\r\no=STUDIO-PC 1 1 IN IP4 192.168.1.20\r\ns=STUDIO-PC (Discovery)\r\n"
      "c=IN IP4 239.255.255.255/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/48000/8\r\n"
      "a=ts-refclk:ptp=IEEE1588-2008:00-11-22-FF-FE-33-44-55:0\r\na=tool:AES67agent/STUDIO-PC\r\n";
  for (const std::string& sdp : {stream, discovery}) {
    // Offset 17 lands just after the host name and its space in the o= line. The next two checks
    // prove that address and rate were found, so the refusal does not come from an empty scan.
    const SdpFields f = ScanSdp(sdp.c_str() + 17);
    EXPECT_NE(f.ConnectionAddress, 0u);
    EXPECT_EQ(f.SampleRate, 48000);
    EXPECT_EQ(RxSlotForAnnouncement(fx.plan, f), -1) << sdp;
  }
}

}  // namespace
}  // namespace wendrix
