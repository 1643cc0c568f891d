/*
 * Opens, resets and closes a binding through DataPathHarness and checks the rings, packet
 * descriptors, stream slots and flags left behind. The configuration is set before Open, because
 * that is when the slot sizes are taken from it. Frames fed through Receive show whether the rings
 * are usable, by way of stream positions and slot contents. Live allocation counts per pool tag
 * show what is still held.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "DataPathControl.h"
#include "DataPathHarness.h"
#include "StreamResources.h"
#include "TxPackets.h"

namespace wendrix::test {
namespace {

using kplat::model::FailAllocation;
using kplat::model::LiveAllocations;

TEST(StreamResources, OpenedBeforeAnyConfigurationHasEmptySlots) {
  DataPathHarness h;
  ASSERT_TRUE(h.Open());
  const BindingContext* binding = h.Binding();
  EXPECT_EQ(binding->RxRing.SlotSize, 0u);
  EXPECT_EQ(binding->RxRing.SlotCount, RING_SLOT_COUNT);
  EXPECT_EQ(h.RxHeader()->SlotSize, 0u);
  EXPECT_EQ(h.RxHeader()->SlotCount, RING_SLOT_COUNT);
  ASSERT_NE(binding->TxRing.Memory, nullptr);
  EXPECT_EQ(h.TxHeader()->SlotSize, 0u);
  EXPECT_EQ(LiveAllocations(RX_RING_TAG), 1u);
  EXPECT_EQ(LiveAllocations(TX_RING_TAG), 1u);

  // Every received block is ignored.
  h.AddRxStream(0, 8, 24);
  // The payload is what this stream expects, 8 channels x 24 samples x 3 bytes = 576, so its
  // length is not the reason it is ignored: no block fits a slot of size 0.
  h.Receive(RtpFrame(RxGroup(0), 1, std::vector<std::uint8_t>(576, 1)));
  EXPECT_EQ(binding->RxStreams[0].Position, 0u);
}

TEST(StreamResources, RingsAreSizedFromTheConfigurationInForceAtOpen) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t inputs;
    std::uint32_t outputs;
    std::uint32_t rxSlot;
    std::uint32_t txSlot;
  };
  // A slot holds one packet time of all channels at 3 bytes a sample: 16 x 24 x 3 = 1152 at 48
  // kHz, 64 x 48 x 3 = 9216 at 96 kHz. The last case has unequal channel counts, so swapping
  // inputs and outputs would show.
  const Case cases[] = {{48000, 16, 16, 1152, 1152}, {96000, 64, 64, 9216, 9216}, {48000, 2, 8, 144, 576}};
  for (const Case& c : cases) {
    DataPathHarness h;
    h.Configure(MakeConfig(c.rate, c.inputs, c.outputs, 96));
    ASSERT_TRUE(h.Open());
    EXPECT_EQ(h.Binding()->RxRing.SlotSize, c.rxSlot);
    EXPECT_EQ(h.RxHeader()->SlotSize, c.rxSlot);
    EXPECT_EQ(h.RxHeader()->SlotCount, RING_SLOT_COUNT);
    EXPECT_EQ(h.Binding()->TxRing.SlotSize, c.txSlot);
    EXPECT_EQ(h.TxHeader()->SlotSize, c.txSlot);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h.Binding()->RxRing.Memory) % kplat::PAGE_SIZE, 0u);
    EXPECT_EQ(h.Binding()->TxPackets->DescriptorCount, TX_DESCRIPTOR_LIMIT);
    // A new configuration does not resize the rings until the next open.
    h.Configure(MakeConfig(48000, 4, 8, 96));
    EXPECT_EQ(h.Binding()->RxRing.SlotSize, c.rxSlot);
    // Opening again without a Close replaces the rings: 4 inputs x 24 x 3 = 288.
    ASSERT_TRUE(h.Open());
    EXPECT_EQ(h.Binding()->RxRing.SlotSize, 288u);
  }
}

TEST(StreamResources, AllocationFailures) {
  DataPathHarness h;
  h.Configure(MakeConfig(48000, 16, 16, 96));
  FailAllocation(RX_RING_TAG);
  EXPECT_FALSE(h.Open());
  EXPECT_EQ(h.Binding()->RxRing.Memory, nullptr);

  // The receive ring's failure was used up by the Open above, so only the send ring fails now.
  FailAllocation(TX_RING_TAG);
  ASSERT_TRUE(h.Open()) << "a binding without a send ring still opens";
  EXPECT_NE(h.Binding()->RxRing.Memory, nullptr);
  EXPECT_EQ(h.Binding()->TxRing.Memory, nullptr);

  // The tenth descriptor cannot be made: the binding works with nine.
  FailAllocation(PACKET_TAG, 11);
  ASSERT_TRUE(h.Open());
  // The eleventh allocation under this tag fails. Ten succeed and give nine descriptors, so one of
  // them is not a descriptor.
  EXPECT_EQ(h.Binding()->TxPackets->DescriptorCount, 9u);
}

TEST(StreamResources, CloseReleasesEverything) {
  DataPathHarness h;
  h.Configure(MakeConfig(48000, 16, 16, 96));
  ASSERT_TRUE(h.Open());
  h.AddRxStream(0, 8, 24);
  // The name has to be a pool block under this tag, because closing the binding frees it. Six
  // bytes hold the five letters and the terminator.
  auto* name = static_cast<char*>(kplat::PoolAlloc(6, SESSION_NAME_TAG));
  std::memcpy(name, "Stage", 6);
  h.Binding()->RxStreams[0].SessionName = name;
  h.Binding()->MulticastEnable = 1;
  h.Binding()->AuxFlag = 1;
  SetTxEnable(h.Binding(), 1);
  h.Close();
  for (kplat::ULONG tag : {RX_RING_TAG, TX_RING_TAG, PACKET_TAG, SESSION_NAME_TAG}) {
    EXPECT_EQ(LiveAllocations(tag), 0u) << std::hex << tag;
  }
  EXPECT_EQ(h.Binding()->RxStreams[0].GroupAddress, RxGroup(0)) << "groups stay";
  EXPECT_EQ(h.Binding()->MulticastEnable, 0);
  EXPECT_EQ(h.Binding()->AuxFlag, 0);
  EXPECT_EQ(GetTxEnable(h.Binding()), 1) << "TxEnable survives a close";
  // Without a binding each of these reports failure instead of touching memory.
  EXPECT_FALSE(AllocateStreamResources(nullptr));
  EXPECT_FALSE(FreeStreamResources(nullptr));
  EXPECT_FALSE(ResetStreamFlags(nullptr));
  EXPECT_FALSE(ResetRings(nullptr));
}

// Clearing two large rings takes milliseconds: frames arriving meanwhile must
// not wait for it at dispatch level. The model's lock says whether the reset
// holds the data-path lock while it clears; a frame stepped in the middle of
// the clearing, on the same thread, would find it held.
TEST(StreamResources, ResetRingsClearsWithoutHoldingFramesBack) {
  if (!KPLAT_CHECKS) GTEST_SKIP() << "the model's lock and memory bookkeeping is left out of this build";
  DataPathHarness h;
  h.Configure(MakeConfig(96000, 64, 64, 96));
  ASSERT_TRUE(h.Open());
  h.AddRxStream(0, 8, 48);
  SetTxEnable(h.Binding(), 1);
  std::uint16_t q = 1;
  // Each frame takes the next sequence number and carries a full block of 8 x 48 x 3 = 1152 bytes.
  const auto receive = [&](std::uint8_t value) {
    h.Receive(RtpFrame(RxGroup(0), q++, std::vector<std::uint8_t>(1152, value)));
  };
  // Both rings need old data in them, or the zeros found after the reset would prove nothing.
  for (int i = 0; i < 300; ++i) receive(5);
  std::memset(h.TxSlot(0), 7, 1152);
  h.PublishTx(1);

  std::vector<std::size_t> cleared;
  // Called for each clearing the reset does, so a frame arrives in the middle of both rings'
  // clearing.
  kplat::model::OnThreadZeroMemory([&](void*, std::size_t bytes) {
    cleared.push_back(bytes);
    EXPECT_EQ(kplat::model::SpinLocksHeld(), 0u);
    const std::uint64_t position = h.Binding()->RxStreams[0].Position;
    receive(6);
    EXPECT_EQ(h.Binding()->RxStreams[0].Position, position) << "the ring being cleared is left alone";
  });
  ASSERT_TRUE(ResetRings(h.Binding()));
  // The hook refers to locals of this test and must be gone before they are.
  kplat::model::OnThreadZeroMemory(nullptr);
  const RingState& rx = h.Binding()->RxRing;
  const RingState& tx = h.Binding()->TxRing;
  // Two clearings, receive ring first, each over the whole mapped size.
  EXPECT_EQ(cleared, (std::vector<std::size_t>{RingMappedSize(rx.SlotSize), RingMappedSize(tx.SlotSize)}));
  EXPECT_EQ(h.Adapter().TakeSentFrames().size(), 0u) << "no transmit clock ran on the ring being cleared";

  // ASSERT stops at the first byte that is not zero; EXPECT would report every one.
  for (std::uint64_t i = 0; i < RingMappedSize(rx.SlotSize); ++i) ASSERT_EQ(rx.Memory[i], 0) << i;
  for (std::uint64_t i = 0; i < RingMappedSize(tx.SlotSize); ++i) ASSERT_EQ(tx.Memory[i], 0) << i;
  receive(8);
  // Frames are taken again once the reset has returned, and the first one goes to slot 1.
  EXPECT_EQ(h.Binding()->RxStreams[0].Position, 1u);
  EXPECT_EQ(h.RxSlot(1)[0], 8);
}

TEST(StreamResources, ResetRingsClearsRingsAndPositionsButKeepsStreams) {
  DataPathHarness h;
  h.Configure(MakeConfig(48000, 16, 16, 96));
  ASSERT_TRUE(h.Open());
  h.AddRxStream(0, 8, 24);
  h.AddRxStream(1, 8, 24);
  for (std::uint16_t q = 1; q <= 3; ++q) {
    h.Receive(RtpFrame(RxGroup(0), q, std::vector<std::uint8_t>(576, 5)));
    h.Receive(RtpFrame(RxGroup(1), q, std::vector<std::uint8_t>(576, 6)));
  }
  std::memset(h.TxSlot(0), 7, 1152);
  h.PublishTx(1);
  // Set by hand: no frame arrives after the publish, so nothing else would move it off zero.
  h.Binding()->TxConsumerPosition = 1;
  ASSERT_TRUE(ResetRings(h.Binding()));

  const RingState& rx = h.Binding()->RxRing;
  for (std::uint64_t i = 0; i < RingMappedSize(rx.SlotSize); ++i) ASSERT_EQ(rx.Memory[i], 0) << i;
  const RingState& tx = h.Binding()->TxRing;
  for (std::uint64_t i = 0; i < RingMappedSize(tx.SlotSize); ++i) ASSERT_EQ(tx.Memory[i], 0) << i;
  EXPECT_EQ(h.Binding()->TxConsumerPosition, 0u);
  // Goes over the unused slots too, not just the two streams added above.
  for (const RxStreamSlot& stream : h.Binding()->RxStreams) {
    EXPECT_EQ(stream.Position, 0u);
    EXPECT_EQ(stream.LastSequence, 0u);
    EXPECT_EQ(stream.RingIndex, 0u);
  }
  EXPECT_EQ(h.Binding()->RxStreams[1].GroupAddress, RxGroup(1));
  EXPECT_EQ(h.Binding()->RxStreams[1].Channels, 8);
  // SlotSize is kept in the binding, outside the cleared memory, so the ring stays usable without
  // another open.
  EXPECT_EQ(rx.SlotSize, 1152u) << "the driver keeps its own sizes";

  // Streams start again from position 1.
  h.Receive(RtpFrame(RxGroup(0), 4, std::vector<std::uint8_t>(576, 8)));
  // With the last sequence cleared to 0, the arrival of number 4 does not count as a gap: the
  // position becomes 1, not 4.
  EXPECT_EQ(h.Binding()->RxStreams[0].Position, 1u);
  EXPECT_EQ(h.RxSlot(1)[0], 8);
}

}  // namespace
}  // namespace wendrix::test
