/*
 * Checks how the receive and send rings are mapped into user processes and unmapped again. The
 * fixture opens one data path, and each test runs mapping requests inside simulated processes,
 * then compares the returned record with the process's own count of mappings and with the ring
 * contents. The tests cover separate processes sharing a ring, the position reset that comes with
 * mapping the send ring, failures reported through the record, and the three ways a mapping ends
 * here: an explicit unmap or process exit, closing, and reopening.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "DataPathHarness.h"
#include "RingUserMappings.h"
#include "kplat/model/User.h"

namespace wendrix::test {
namespace {

using kplat::model::UserProcess;

class RingMappingTest : public ::testing::Test {
 protected:
  // A gtest ASSERT cannot be used in a constructor because it returns, so a failed open is only
  // recorded and the test body still runs.
  RingMappingTest() {
    h_.Configure(MakeConfig(48000, 16, 16, 96));
    EXPECT_TRUE(h_.Open());
  }

  // MapRing takes no process argument; running it inside the process is what selects the address
  // space. The record starts zeroed, so a nonzero field was written by the call.
  RingMapping Map(UserProcess& process, RingKind kind) {
    RingMapping mapping{};
    process.Run([&] { MapRing(h_.Binding(), kind, &mapping); });
    return mapping;
  }

  // As a fixture member this outlives the UserProcess objects, which are locals of the test
  // bodies.
  DataPathHarness h_;
};

TEST_F(RingMappingTest, EachProcessGetsItsOwnMappingOfTheSameRing) {
  UserProcess first("host");
  UserProcess second("second host");
  const RingMapping a = Map(first, RingKind::Receive);
  ASSERT_EQ(a.Status, 0u);
  ASSERT_NE(a.UserAddress, 0u);
  // A slot holds 16 channels of 24 samples at 3 bytes each: 16 * 24 * 3 = 1152 bytes. The header
  // is added once, not per slot.
  EXPECT_EQ(a.MappedSize, 1152u * RING_SLOT_COUNT + RING_HEADER_SIZE);
  EXPECT_EQ(a.SlotSize, 1152u);
  EXPECT_EQ(a.SlotCount, RING_SLOT_COUNT);
  EXPECT_TRUE(first.IsMapped(reinterpret_cast<void*>(a.UserAddress), a.MappedSize));

  const RingMapping again = Map(first, RingKind::Receive);
  EXPECT_EQ(std::memcmp(&again, &a, sizeof(a)), 0) << "the same mapping, not a new one";
  EXPECT_EQ(first.MappingCount(), 1u);

  const RingMapping b = Map(second, RingKind::Receive);
  ASSERT_EQ(b.Status, 0u);
  EXPECT_NE(b.UserAddress, a.UserAddress);
  EXPECT_TRUE(second.IsMapped(reinterpret_cast<void*>(b.UserAddress), b.MappedSize));
  EXPECT_FALSE(second.IsMapped(reinterpret_cast<void*>(a.UserAddress), a.MappedSize));

  // Both see the kernel's writes.
  h_.RxSlot(7)[3] = 0x5A;
  const auto* header = reinterpret_cast<const RingHeader*>(a.UserAddress);
  EXPECT_EQ(header->SlotSize, 1152u);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(a.UserAddress)[RingSlotOffset(7, 1152) + 3], 0x5A);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(b.UserAddress)[RingSlotOffset(7, 1152) + 3], 0x5A);

  // Closing undoes both mappings, each in its own process.
  h_.Close();
  EXPECT_EQ(first.MappingCount(), 0u);
  EXPECT_EQ(second.MappingCount(), 0u);
}

TEST_F(RingMappingTest, MappingTheSendRingRestartsTheSendSequence) {
  UserProcess host("host");
  h_.PublishTx(40);
  // Both copies of the consumer position are made nonzero, so the zeros expected after mapping can
  // only come from a reset.
  h_.Binding()->TxConsumerPosition = 35;
  h_.TxHeader()->ConsumedPosition = 35;
  const RingMapping mapping = Map(host, RingKind::Send);
  ASSERT_EQ(mapping.Status, 0u);
  EXPECT_EQ(mapping.MappedSize, 1152u * RING_SLOT_COUNT + RING_HEADER_SIZE)
      << "the spare bytes are not reported";
  EXPECT_EQ(h_.Binding()->TxConsumerPosition, 0u);
  EXPECT_EQ(h_.TxHeader()->ProducedPosition, 0u);
  EXPECT_EQ(h_.TxHeader()->ConsumedPosition, 0u);
  h_.PublishTx(3);
  h_.Binding()->TxConsumerPosition = 2;
  // The host already has this ring mapped, so this shows that a repeated request resets the
  // positions too.
  Map(host, RingKind::Send);
  EXPECT_EQ(h_.TxHeader()->ProducedPosition, 0u) << "every mapping request restarts it";
  EXPECT_EQ(h_.Binding()->TxConsumerPosition, 0u);
  host.Run([&] { UnmapRingsOfProcess(h_.Binding(), host.Kernel()); });
  EXPECT_EQ(host.MappingCount(), 0u);
}

TEST_F(RingMappingTest, FailuresAreReportedInTheRecord) {
  UserProcess host("host");
  kplat::model::FailNextUserMapping(static_cast<kplat::NTSTATUS>(0xC0000005));
  RingMapping mapping = Map(host, RingKind::Receive);
  EXPECT_EQ(mapping.Status, 0xC0000005u);
  EXPECT_EQ(mapping.UserAddress, 0u);
  EXPECT_EQ(mapping.MappedSize, 0u);
  EXPECT_EQ(host.MappingCount(), 0u);

  kplat::model::FailAllocation(kplat::PoolTag("Mdl "));
  mapping = Map(host, RingKind::Receive);
  EXPECT_EQ(mapping.Status, static_cast<std::uint32_t>(STATUS_INSUFFICIENT_RESOURCES));

  // The record still holds the status of the previous failure, so the different value expected
  // next proves that it is written even without a binding.
  host.Run([&] { MapRing(nullptr, RingKind::Receive, &mapping); });
  EXPECT_EQ(mapping.Status, static_cast<std::uint32_t>(STATUS_UNSUCCESSFUL));
  h_.Close();
  mapping = Map(host, RingKind::Send);
  EXPECT_EQ(mapping.Status, static_cast<std::uint32_t>(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(mapping.UserAddress, 0u);
  EXPECT_EQ(mapping.SlotCount, 0u);
}

TEST_F(RingMappingTest, MappingsOfAProcessAreUndoneAtItsExit) {
  UserProcess host("host");
  UserProcess other("other");
  ASSERT_EQ(Map(host, RingKind::Receive).Status, 0u);
  ASSERT_EQ(Map(host, RingKind::Send).Status, 0u);
  ASSERT_EQ(Map(other, RingKind::Receive).Status, 0u);
  EXPECT_EQ(host.MappingCount(), 2u);
  // The host holds two mappings, one per ring; its exit must leave the other process's mapping of
  // the shared receive ring in place.
  host.Exit();
  EXPECT_EQ(other.MappingCount(), 1u);
  // A new process takes the freed entries.
  UserProcess later("later");
  EXPECT_EQ(Map(later, RingKind::Receive).Status, 0u);
}

TEST_F(RingMappingTest, ReopenMakesNewRingsThatMustBeMappedAgain) {
  UserProcess host("host");
  ASSERT_EQ(Map(host, RingKind::Receive).Status, 0u);
  // Halving the channels to 8 shrinks a slot to 8 * 24 * 3 = 576 bytes, which tells the new ring
  // from the old. There is no explicit close before the open, yet the old mapping must be gone
  // once it returns.
  h_.Configure(MakeConfig(48000, 8, 8, 96));
  ASSERT_TRUE(h_.Open());
  EXPECT_EQ(host.MappingCount(), 0u);
  const RingMapping after = Map(host, RingKind::Receive);
  ASSERT_EQ(after.Status, 0u);
  EXPECT_EQ(after.SlotSize, 576u);
  EXPECT_NE(after.UserAddress, 0u);
}

}  // namespace
}  // namespace wendrix::test
