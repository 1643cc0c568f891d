#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "BindingContext.h"
#include "DriverGlobals.h"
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

TEST_F(Discovery, ASessionNameThatCannotBeAllocatedLeavesTheStreamNameless) {
  kplat::model::FailAllocation(kNameTag);
  Announce(Announcement("239.69.1.20", "Stagebox A"));
  EXPECT_EQ(Slot(0).GroupAddress, kBase + 20);
  EXPECT_EQ(Slot(0).SessionName, nullptr);
}

}  // namespace
}  // namespace wendrix
