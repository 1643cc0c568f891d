/*
 * Checks how a PacketConfig and the previous sample count and backlog target become a
 * PacketConfigPlan: stream count, slots to keep queued, host-order addresses and the multicast MAC
 * list. A refused configuration must return false with the plan's stream count as it was. The ring
 * size functions are tested apart from the plan, with channel counts far beyond what a plan
 * accepts.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "PacketConfigPlan.h"

namespace wendrix {
namespace {

// Both constants read as network-order bytes on a little-endian machine: 0x000145EF lies in memory
// as EF 45 01 00. The plan must swap them, to 0xEF450100 for the base.
constexpr std::uint32_t kBaseNetworkOrder = 0x000145EF;       // 239.69.1.0
constexpr std::uint32_t kInterfaceNetworkOrder = 0x1401A8C0;  // 192.168.1.20

// The defaults give a buffer of 144 / 24 = 6 slots. A zero samplesByte makes the plan keep the
// earlier backlog target; otherwise the samples per packet follow the rate, not this byte.
PacketConfig Config(std::uint32_t rate, std::uint32_t outputChannels, std::uint32_t bufferSize = 144,
                    std::uint8_t samplesByte = 24) {
  PacketConfig c{};
  c.SampleRate = rate;
  c.InputChannels = 16;
  c.OutputChannels = outputChannels;
  c.SamplesPerPacket = samplesByte;
  c.BufferSize = bufferSize;
  c.MulticastBase = kBaseNetworkOrder;
  c.InterfaceAddress = kInterfaceNetworkOrder;
  return c;
}

std::vector<std::uint8_t> ListOf(const PacketConfigPlan& plan) {
  return {plan.MulticastList, plan.MulticastList + plan.MulticastListLength};
}

TEST(PlanPacketConfig, SixtyFourOutputChannelsAt48k) {
  PacketConfigPlan plan{};
  // The two zeros stand for a driver that has no earlier sample count or backlog target.
  ASSERT_TRUE(PlanPacketConfig(Config(48000, 64), 0, 0, &plan));
  EXPECT_EQ(plan.TxStreamCount, 8);
  EXPECT_EQ(plan.SamplesPerPacket, 24u);
  EXPECT_EQ(plan.TxBacklogTarget, 6u);  // 144 / 24
  EXPECT_EQ(plan.MulticastBase, 0xEF450100u);
  EXPECT_EQ(plan.SourceAddress, 0xC0A80114u);
  const std::vector<std::uint8_t> list = ListOf(plan);
  ASSERT_EQ(list.size(), 54u);
  const std::vector<std::uint8_t> sap(list.begin(), list.begin() + 6);
  EXPECT_EQ(sap, (std::vector<std::uint8_t>{0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFF}));
  const std::vector<std::uint8_t> first(list.begin() + 6, list.begin() + 12);
  EXPECT_EQ(first, (std::vector<std::uint8_t>{0x01, 0x00, 0x5E, 0x45, 0x01, 0x14}));
  const std::vector<std::uint8_t> last(list.end() - 6, list.end());
  EXPECT_EQ(last, (std::vector<std::uint8_t>{0x01, 0x00, 0x5E, 0x45, 0x01, 0x1B}));
}

TEST(PlanPacketConfig, StreamsSamplesAndBacklogTable) {
  struct Case {
    const char* what;
    PacketConfig config;
    // Values left by the previous plan; they matter when the rate sets no sample count or
    // samplesByte is zero.
    std::uint32_t samplesBefore, targetBefore;
    std::int32_t streams;
    std::uint32_t samples, target, reserve, listBytes;
  };
  // Streams are whole groups of 8 output channels, and the list takes 6 + 6 * streams bytes even
  // though the input count stays at 16. The target is the buffer divided by the samples, rounded
  // down. Only a quotient of zero becomes 4: 144 / 48 stays 3, while 10 / 24 gives 4. The reserve
  // rounds up instead, so 128 / 24 gives target 5 and reserve 6. Near the ring's limit the reserve
  // is what remains of 4980, as in 4980 - 3000 = 1980, and the target stops at 4979 to leave one
  // slot for it.
  const Case cases[] = {
      {"12 channels: one stream", Config(48000, 12), 0, 0, 1, 24, 6, 6, 12},
      {"96 kHz", Config(96000, 16, 480, 48), 24, 6, 2, 48, 10, 10, 18},
      {"44.1 kHz first: no division, target 4", Config(44100, 16), 0, 0, 2, 0, 4, 4, 18},
      {"44.1 kHz later keeps 24", Config(44100, 16), 24, 9, 2, 24, 6, 6, 18},
      {"buffer 0: target 4", Config(48000, 16, 0), 0, 0, 2, 24, 4, 4, 18},
      {"byte 16 zero keeps the target", Config(48000, 16, 144, 0), 24, 9, 2, 24, 9, 9, 18},
      {"no output streams: the rate still sets the samples", Config(96000, 7), 24, 9, 0, 48, 3, 3, 6},
      {"input only on a fresh driver", Config(48000, 2), 0, 0, 0, 24, 6, 6, 6},
      // The reserve is at least a whole buffer: a part slot counts as one.
      {"buffer 128: reserve 6 slots", Config(48000, 16, 128), 24, 6, 2, 24, 5, 6, 18},
      {"buffer 10: target 4, reserve 1 slot", Config(48000, 16, 10), 24, 6, 2, 24, 4, 1, 18},
      // Buffer and reserve within what the send ring holds beside the clock's
      // slack: 4980 slots. The reserve gives way first.
      {"buffer and reserve at the ring's limit", Config(48000, 16, 2490 * 24), 24, 6, 2, 24, 2490, 2490, 18},
      {"a part slot beyond the limit", Config(48000, 16, 2490 * 24 + 1), 24, 6, 2, 24, 2490, 2490, 18},
      {"buffer of 3000 slots: reserve 1980", Config(48000, 16, 3000 * 24), 24, 6, 2, 24, 3000, 1980, 18},
      {"kept target of 3000 slots: reserve 1980", Config(48000, 16, 144, 0), 24, 3000, 2, 24, 3000, 1980, 18},
      {"largest buffer: one slot of reserve", Config(96000, 16, 0xFFFFFFFF, 48), 24, 6, 2, 48, 4979, 1, 18},
      // Signed: a negative count gives no stream and a list of the SAP entry alone.
      {"-8 channels", Config(48000, static_cast<std::uint32_t>(-8)), 24, 9, 0, 24, 6, 6, 6},
      {"-800 channels", Config(48000, static_cast<std::uint32_t>(-800)), 24, 9, 0, 24, 6, 6, 6},
      {"71 channels: still 8 streams", Config(48000, 71), 0, 0, 8, 24, 6, 6, 54},
  };
  for (const Case& c : cases) {
    PacketConfigPlan plan{};
    ASSERT_TRUE(PlanPacketConfig(c.config, c.samplesBefore, c.targetBefore, &plan)) << c.what;
    EXPECT_EQ(plan.TxStreamCount, c.streams) << c.what;
    EXPECT_EQ(plan.SamplesPerPacket, c.samples) << c.what;
    EXPECT_EQ(plan.TxBacklogTarget, c.target) << c.what;
    EXPECT_EQ(plan.TxReserve, c.reserve) << c.what;
    EXPECT_EQ(plan.MulticastListLength, c.listBytes) << c.what;
  }
}

TEST(PlanPacketConfig, RefusesTooManyChannelsAndLeavesThePlanUntouched) {
  struct Case {
    const char* what;
    std::uint32_t inputs, outputs;
  };
  // Negative counts are treated differently on the two sides: as outputs they mean no stream, as
  // inputs they are refused.
  const Case cases[] = {
      {"72 outputs: 9 streams", 16, 72},
      {"2^31 - 1 outputs", 16, 0x7FFFFFFF},
      {"65 inputs", 65, 16},
      {"inputs negative as signed", 0xFFFFFFFF, 16},
  };
  for (const Case& c : cases) {
    PacketConfig config = Config(48000, c.outputs);
    config.InputChannels = c.inputs;
    PacketConfigPlan plan{};
    // An accepted plan here has at most 8 streams, so 77 can survive only if the refusal left the
    // field alone.
    plan.TxStreamCount = 77;
    EXPECT_FALSE(PlanPacketConfig(config, 24, 6, &plan)) << c.what;
    EXPECT_EQ(plan.TxStreamCount, 77) << c.what;
  }
  PacketConfig edge = Config(48000, 16);
  edge.InputChannels = 64;
  PacketConfigPlan plan{};
  EXPECT_TRUE(PlanPacketConfig(edge, 0, 0, &plan));
}

TEST(RingSizes, ComputedIn64BitsAndCheckedAgainst32) {
  EXPECT_EQ(RingSlotSizeOf(64, 48), 9216u);
  EXPECT_EQ(RingSlotSizeOf(16, 0), 0u);
  EXPECT_EQ(RingSlotSizeOf(-8, 48), 0u);
  EXPECT_EQ(RingSlotSizeOf(0xFFFFFFFFll, 48), 0xFFFFFFFFull * 144);
  EXPECT_TRUE(RingSizeFits(9216, TX_RING_SPARE));
  EXPECT_TRUE(RingSizeFits(0, TX_RING_SPARE));
  // The product has to be formed in 64 bits: in 32 it would wrap to 904 MiB and seem to fit.
  EXPECT_FALSE(RingSizeFits(1u << 20, 0));  // 5000 MiB
  EXPECT_FALSE(RingSizeFits(RingSlotSizeOf(0xFFFFFFFFll, 48), 0));
}

TEST(MulticastMac, KeepsTheLow23Bits) {
  std::array<std::uint8_t, 6> mac{};
  // The group is passed in host order, as the plan holds it, not in the network order of
  // PacketConfig.
  MulticastMac(0xEF0101FAu + 7, mac.data());  // 239.1.1.250 + 7 = 239.1.2.1
  EXPECT_EQ(mac, (std::array<std::uint8_t, 6>{0x01, 0x00, 0x5E, 0x01, 0x02, 0x01}));
  MulticastMac(0xEFFFFFFFu, mac.data());
  EXPECT_EQ(mac, (std::array<std::uint8_t, 6>{0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace wendrix
