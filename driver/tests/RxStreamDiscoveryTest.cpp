#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "BindingContext.h"
#include "DataPathControl.h"
#include "DriverGlobals.h"
#include "PacketConfigPlan.h"
#include "RxStreamDiscovery.h"
#include "SapHandOff.h"
#include "kplat/model/Session.h"

namespace wendrix {
namespace {

constexpr std::uint32_t kBase = 0xEF450100;  // 239.69.1.0
const kplat::ULONG kNameTag = kplat::PoolTag("NAHC");

std::string Announcement(const char* group, const char* name, int rate = 48000) {
  return std::string("=0\r\no=- 1 1 IN IP4 192.168.1.50\r\ns=") + name + "\r\nc=IN IP4 " + group +
         "/32\r\nt=0 0\r\nm=audio 5004 RTP/AVP 98\r\na=rtpmap:98 L24/" + std::to_string(rate) +
         "/8\r\na=ptime:0.500\r\n";
}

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
    WriteStreamValues(DriverStreamValues{2, ReadSamplesPerPacket()});
  }
  void TearDown() override {
    for (RxStreamSlot& slot : binding_->RxStreams) {
      if (slot.SessionName != nullptr) kplat::PoolFree(slot.SessionName, kNameTag);
    }
    std::free(binding_);
    WriteStreamValues(DriverStreamValues{0, ReadSamplesPerPacket()});
  }

  void Announce(const std::string& text) { ApplySapMessage(binding_, SAP_FLAGS_ANNOUNCE, text.c_str()); }
  void Delete(const std::string& text) { ApplySapMessage(binding_, SAP_FLAGS_DELETE, text.c_str()); }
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
  EXPECT_FALSE(RemoveRxStream(binding_, unknown));
  Delete(Announcement("239.69.1.22", "Never announced"));
  EXPECT_EQ(Slot(0).GroupAddress, kBase + 20);
  EXPECT_STREQ(Slot(0).SessionName, "Stagebox A\r");
}

TEST_F(Discovery, NothingIsAcceptedWithoutOutputStreams) {
  WriteStreamValues(DriverStreamValues{0, ReadSamplesPerPacket()});
  Announce(Announcement("239.69.1.20", "Stagebox A"));
  EXPECT_EQ(Slot(0).GroupAddress, 0u);
  EXPECT_EQ(kplat::model::LiveAllocations(kNameTag), 0u);
}

// A SAP packet time of 50 ms at 96000 Hz: 4800 samples, not the 505 that a
// 32-bit product would give; the receive path then finds that the block does
// not fit its slot and drops it.
TEST_F(Discovery, SamplesPerPacketDoNotWrap) {
  binding_->Config.SampleRate = 96000;
  std::string text = Announcement("239.69.1.20", "Long packets", 96000);
  text.replace(text.find("a=ptime:0.500"), 13, "a=ptime:50");
  Announce(text);
  EXPECT_EQ(Slot(0).SamplesPerPacket, 4800);
}

// A new configuration keeps the streams of its rate and frees those of
// another, whose blocks would no longer fill a packet time of the rings; the
// device that follows the change is entered afresh at the new rate.
TEST_F(Discovery, ANewConfigurationKeepsOnlyTheStreamsOfItsRate) {
  struct Case {
    int announcedRate;
    std::uint32_t configuredRate;
    bool kept;
  };
  const Case cases[] = {{48000, 48000, true},
                        {48000, 96000, false},
                        {96000, 48000, false},
                        {96000, 96000, true},
                        {48000, 44100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.announcedRate) + " Hz stream, " + std::to_string(c.configuredRate) +
                 " Hz configuration");
    binding_->Config.SampleRate = static_cast<std::uint32_t>(c.announcedRate);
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
    EXPECT_EQ(Slot(1).GroupAddress, kBase + 21);
    EXPECT_EQ(Slot(1).SampleRate, static_cast<int>(c.configuredRate));
    EXPECT_EQ(Slot(1).Position, c.kept ? 700u : 0u);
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
