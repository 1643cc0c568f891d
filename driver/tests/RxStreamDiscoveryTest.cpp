#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "BindingContext.h"
#include "DataPathControl.h"
#include "DriverGlobals.h"
#include "PacketConfigPlan.h"
#include "RxStreamDiscovery.h"
#include "RxStreamRules.h"
#include "SapHandOff.h"
#include "kplat/model/Session.h"

namespace wendrix {
namespace {

constexpr std::uint32_t kBase = 0xEF450100;  // 239.69.1.0
const kplat::ULONG kNameTag = kplat::PoolTag("NAHC");

std::string Announcement(const char* group, const char* name, int rate = 48000, const char* ptime = "0.500") {
  return std::string("=0\r\no=- 1 1 IN IP4 192.168.1.50\r\ns=") + name + "\r\nc=IN IP4 " + group +
         "/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/" + std::to_string(rate) +
         "/8\r\na=ptime:" + ptime + "\r\n";
}

// The announcing device, and a third host on the same network.
constexpr SapSender kDevice{0xC0A80132, 0x4B00};  // 192.168.1.50
constexpr SapSender kThirdHost{0xC0A80163, 0x4B00};

// A binding configured for 48000 Hz at base 239.69.1.0 with two output
// streams (16 output channels): receive groups 239.69.1.20 and .21.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    binding_ = static_cast<BindingContext*>(std::calloc(1, sizeof(BindingContext)));
    InitializeBindingLocks(binding_);
    binding_->Config.SampleRate = 48000;
    binding_->Config.MulticastBase = __builtin_bswap32(kBase);
    for (std::uint32_t k = 0; k < 2; ++k) {
      binding_->TxStreams[k].Active = 1;
      binding_->TxStreams[k].Destination = kBase + k;
    }
    WriteStreamValues(DriverStreamValues{2, 24});
  }
  void TearDown() override {
    for (RxStreamSlot& slot : binding_->RxStreams) {
      if (slot.SessionName != nullptr) kplat::PoolFree(slot.SessionName, kNameTag);
    }
    std::free(binding_);
    WriteStreamValues(DriverStreamValues{0, 0});
  }

  void Announce(const std::string& text, const SapSender& from = kDevice) {
    ApplySapMessage(binding_, SAP_FLAGS_ANNOUNCE, from, text.c_str());
  }
  void Delete(const std::string& text, const SapSender& from = kDevice) {
    ApplySapMessage(binding_, SAP_FLAGS_DELETE, from, text.c_str());
  }
  RxStreamSlot& Slot(int k) { return binding_->RxStreams[k]; }

  kplat::model::Session session_;
  BindingContext* binding_ = nullptr;
};

TEST_F(Discovery, AcceptsTheReceiveGroupsIntoTheirSlots) {
  Announce(Announcement("239.69.1.20", "Stagebox A"));
  Announce(Announcement("239.69.1.21", "Stagebox B"));
  Announce(Announcement("239.69.1.22", "Beyond the streams"));
  Announce(Announcement("239.69.1.0", "Our own output group"));
  Announce(Announcement("239.69.1.20", "Wrong rate", 96000));
  EXPECT_EQ(Slot(0).GroupAddress, kBase + 20);
  EXPECT_STREQ(Slot(0).SessionName, "Stagebox A\r");
  EXPECT_EQ(Slot(0).Channels, 8);
  EXPECT_EQ(Slot(0).SamplesPerPacket, 24);
  EXPECT_EQ(Slot(0).PacketTimeUs, 500);
  EXPECT_EQ(Slot(1).GroupAddress, kBase + 21);
  for (int k = 2; k < 8; ++k) EXPECT_EQ(Slot(k).GroupAddress, 0u) << k;
  // Refused announcements leave no name behind.
  EXPECT_EQ(kplat::model::LiveAllocations(kNameTag), 2u);
}

TEST_F(Discovery, ARepeatKeepsThePositionsADeletionRestartsThem) {
  Announce(Announcement("239.69.1.21", "First name"));
  Slot(1).Position = 700;
  Slot(1).RingIndex = 700;
  Slot(1).LastSequence = 4242;
  Announce(Announcement("239.69.1.21", "Second name"));
  EXPECT_STREQ(Slot(1).SessionName, "Second name\r");
  EXPECT_EQ(Slot(1).Position, 700u);
  EXPECT_EQ(Slot(1).LastSequence, 4242u);

  Delete(Announcement("239.69.1.21", "Second name"));
  EXPECT_EQ(Slot(1).GroupAddress, 0u);
  EXPECT_EQ(Slot(1).SessionName, nullptr);
  EXPECT_EQ(Slot(1).Channels, 0);
  Announce(Announcement("239.69.1.21", "Back again"));
  EXPECT_EQ(Slot(1).GroupAddress, kBase + 21);
  EXPECT_EQ(Slot(1).Position, 0u);
  EXPECT_EQ(Slot(1).LastSequence, 0u);
  EXPECT_EQ(kplat::model::LiveAllocations(kNameTag), 1u);
}

TEST_F(Discovery, ADeletionOfAnUnknownGroupChangesNothing) {
  Announce(Announcement("239.69.1.20", "Stagebox A"));
  SdpStreamInfo unknown{};
  unknown.ConnectionAddress = kBase + 21;
  EXPECT_FALSE(RemoveRxStream(binding_, unknown, kDevice.Origin));
  Delete(Announcement("239.69.1.22", "Never announced"));
  EXPECT_EQ(Slot(0).GroupAddress, kBase + 20);
  EXPECT_STREQ(Slot(0).SessionName, "Stagebox A\r");
}

// RFC 2974 identifies an announcement by its originating source: only that
// origin may delete the stream.
TEST_F(Discovery, OnlyTheAnnouncingOriginDeletesTheStream) {
  Announce(Announcement("239.69.1.20", "Stagebox A"));
  Slot(0).Position = 700;
  Delete(Announcement("239.69.1.20", "Stagebox A"), kThirdHost);
  Delete(Announcement("239.69.1.20", "Stagebox A"), SapSender{0, kDevice.MessageIdHash});
  EXPECT_EQ(Slot(0).GroupAddress, kBase + 20);
  EXPECT_STREQ(Slot(0).SessionName, "Stagebox A\r");
  EXPECT_EQ(Slot(0).Position, 700u);
  Delete(Announcement("239.69.1.20", "Stagebox A"), SapSender{kDevice.Origin, 0x9999});
  EXPECT_EQ(Slot(0).GroupAddress, 0u);
  EXPECT_EQ(kplat::model::LiveAllocations(kNameTag), 0u);
}

// An announcement of another origin leaves a stream whose sender is alive as
// it is; once that sender has been silent for RX_SENDER_SILENCE, the other
// origin takes the stream over, and only it may delete it then.
TEST_F(Discovery, AnotherOriginReshapesTheStreamOnlyOnceItsSenderIsSilent) {
  Announce(Announcement("239.69.1.20", "Stagebox A"));
  Slot(0).Position = 700;
  Slot(0).SenderLatched = 1;
  Slot(0).SenderHeardAt = kplat::KeQueryInterruptTime();
  Announce(Announcement("239.69.1.20", "Impostor", 48000, "0.500"), kThirdHost);
  EXPECT_STREQ(Slot(0).SessionName, "Stagebox A\r");
  EXPECT_EQ(Slot(0).AnnouncerOrigin, kDevice.Origin);
  EXPECT_EQ(Slot(0).SenderLatched, 1u);
  EXPECT_EQ(kplat::model::LiveAllocations(kNameTag), 1u) << "the refused name is freed";

  kplat::model::AdvanceClock(RX_SENDER_SILENCE / 10000 - 1);
  Announce(Announcement("239.69.1.20", "Impostor"), kThirdHost);
  EXPECT_STREQ(Slot(0).SessionName, "Stagebox A\r") << "one millisecond before the sender counts as silent";

  kplat::model::AdvanceClock(1);
  Announce(Announcement("239.69.1.20", "Successor"), kThirdHost);
  EXPECT_STREQ(Slot(0).SessionName, "Successor\r");
  EXPECT_EQ(Slot(0).AnnouncerOrigin, kThirdHost.Origin);
  EXPECT_EQ(Slot(0).SenderLatched, 0u) << "the successor's sender is taken";
  EXPECT_EQ(Slot(0).Position, 700u);
  Delete(Announcement("239.69.1.20", "Stagebox A"));
  EXPECT_EQ(Slot(0).GroupAddress, kBase + 20);
  Delete(Announcement("239.69.1.20", "Successor"), kThirdHost);
  EXPECT_EQ(Slot(0).GroupAddress, 0u);
}

// A repeat of the announcement keeps the stream's sender; a new version of
// it (another message identifier hash, RFC 2974) takes the next sender at
// once, as a device that restarted with a new SSRC needs.
TEST_F(Discovery, ANewVersionOfTheAnnouncementTakesTheNextSender) {
  Announce(Announcement("239.69.1.20", "Stagebox A"));
  Slot(0).SenderLatched = 1;
  Slot(0).SenderHeardAt = kplat::KeQueryInterruptTime();
  Announce(Announcement("239.69.1.20", "Stagebox A"));
  EXPECT_EQ(Slot(0).SenderLatched, 1u);
  Announce(Announcement("239.69.1.20", "Stagebox A"), SapSender{kDevice.Origin, 0x4B01});
  EXPECT_EQ(Slot(0).SenderLatched, 0u);
  EXPECT_EQ(Slot(0).AnnouncerHash, 0x4B01u);
}

TEST_F(Discovery, NothingIsAcceptedWithoutOutputStreams) {
  WriteStreamValues(DriverStreamValues{0, ReadSamplesPerPacket()});
  Announce(Announcement("239.69.1.20", "Stagebox A"));
  EXPECT_EQ(Slot(0).GroupAddress, 0u);
  EXPECT_EQ(kplat::model::LiveAllocations(kNameTag), 0u);
}

// A slot holds one packet time of the driver: a stream with another one would
// never be placed, yet hold its slot and, as the first stream, the transmit
// clock. It is refused as a stream of another rate is, and leaves no name.
TEST_F(Discovery, AnotherPacketTimeIsRefusedAsAnotherRateIs) {
  struct Case {
    int rate;
    const char* ptime;
  };
  // 50 ms at 96000 Hz is 4800 samples (505 in a 32-bit product): neither is 48.
  const Case cases[] = {{48000, "1"}, {48000, "0.250"}, {48000, "0.125"}, {96000, "50"}, {96000, "1"}};
  for (const Case& c : cases) {
    binding_->Config.SampleRate = static_cast<std::uint32_t>(c.rate);
    WriteStreamValues(DriverStreamValues{2, static_cast<std::uint32_t>(c.rate / 2000)});
    Announce(Announcement("239.69.1.20", "Other packet time", c.rate, c.ptime));
    EXPECT_EQ(Slot(0).GroupAddress, 0u) << c.rate << " Hz, ptime " << c.ptime;
    EXPECT_EQ(kplat::model::LiveAllocations(kNameTag), 0u) << c.rate << " Hz, ptime " << c.ptime;
    Announce(Announcement("239.69.1.20", "Driver's packet time", c.rate));
    EXPECT_EQ(Slot(0).GroupAddress, kBase + 20) << c.rate << " Hz";
    Delete(Announcement("239.69.1.20", "Gone"));
  }
}

// A new configuration keeps the streams of its rate and frees those of
// another, whose blocks would no longer fill a packet time of the rings; the
// device that follows the change is entered afresh at the new rate.
TEST_F(Discovery, ANewConfigurationKeepsOnlyTheStreamsOfItsRate) {
  struct Case {
    int announcedRate;
    std::uint32_t configuredRate;
    bool kept;
    bool reentered;  // 44100 Hz keeps the driver's 24 samples a packet: 22 is another packet time
  };
  const Case cases[] = {{48000, 48000, true, true},
                        {48000, 96000, false, true},
                        {96000, 48000, false, true},
                        {96000, 96000, true, true},
                        {48000, 44100, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.announcedRate) + " Hz stream, " + std::to_string(c.configuredRate) +
                 " Hz configuration");
    binding_->Config.SampleRate = static_cast<std::uint32_t>(c.announcedRate);
    WriteStreamValues(DriverStreamValues{2, static_cast<std::uint32_t>(c.announcedRate / 2000)});
    Announce(Announcement("239.69.1.20", "Stagebox A", c.announcedRate));
    Announce(Announcement("239.69.1.21", "Stagebox B", c.announcedRate));
    Slot(1).Position = 700;
    ASSERT_EQ(Slot(1).GroupAddress, kBase + 21);

    PacketConfig config{};
    config.SampleRate = c.configuredRate;
    config.OutputChannels = 16;
    config.MulticastBase = __builtin_bswap32(kBase);
    PacketConfigPlan plan{};
    ASSERT_TRUE(PlanPacketConfig(config, ReadSamplesPerPacket(), 4, &plan));
    ApplyPacketConfig(binding_, config, plan);

    EXPECT_EQ(Slot(1).GroupAddress, c.kept ? kBase + 21 : 0u);
    EXPECT_EQ(Slot(1).SampleRate, c.kept ? c.announcedRate : 0);
    EXPECT_EQ(Slot(1).SamplesPerPacket, c.kept ? c.announcedRate / 2000 : 0);
    EXPECT_EQ(kplat::model::LiveAllocations(kNameTag), c.kept ? 2u : 0u);

    Announce(Announcement("239.69.1.21", "Stagebox B", static_cast<int>(c.configuredRate)));
    EXPECT_EQ(Slot(1).GroupAddress, c.reentered ? kBase + 21 : 0u);
    EXPECT_EQ(Slot(1).SampleRate, c.reentered ? static_cast<int>(c.configuredRate) : 0);
    if (c.reentered) {
      EXPECT_EQ(Slot(1).Position, c.kept ? 700u : 0u);
    }
    for (const char* group : {"239.69.1.20", "239.69.1.21"}) Delete(Announcement(group, "Gone"));
  }
}

TEST_F(Discovery, ASessionNameThatCannotBeAllocatedLeavesTheStreamNameless) {
  kplat::model::FailAllocation(kNameTag);
  Announce(Announcement("239.69.1.20", "Stagebox A"));
  EXPECT_EQ(Slot(0).GroupAddress, kBase + 20);
  EXPECT_EQ(Slot(0).SessionName, nullptr);
}

}  // namespace
}  // namespace wendrix
