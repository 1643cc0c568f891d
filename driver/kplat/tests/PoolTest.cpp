/*
 * Exercises the pool's bookkeeping per tag: live counts, injected failures and shareable memory,
 * then the misuses that end the process. A block has to be freed under its own tag before its
 * Session is destroyed, because teardown reports what is still live. The misuse cases therefore
 * run inside EXPECT_DEATH, whose child process dies in place of the test run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "kplat/model/Session.h"

namespace kplat {
namespace {

using namespace wendrix;  // NOLINT(google-build-using-namespace)

using model::Session;

constexpr ULONG kTag = PoolTag("LGxR");
constexpr ULONG kOther = PoolTag("Pack");

TEST(Pool, TagReadsAsWrittenInPoolDumps) {
  EXPECT_EQ(PoolTag("LGxR"), 0x5278474Cu);  // 'L' in the low byte
}

TEST(Pool, CountsLiveAllocationsPerTag) {
  Session session;
  void* a = PoolAlloc(100, kTag);
  void* b = PoolAlloc(200, kTag);
  void* c = PoolAlloc(300, kOther);
  EXPECT_EQ(model::LiveAllocations(kTag), 2u);
  EXPECT_EQ(model::LiveAllocations(kOther), 1u);
  PoolFree(a, kTag);
  PoolFree(b, kTag);
  PoolFree(c, kOther);
  EXPECT_EQ(model::LiveAllocations(kTag), 0u);
}

TEST(Pool, FailsTheNthAllocationOfATagOnly) {
  Session session;
  // The count runs per tag: the kOther allocation in between does not use up a turn. The third
  // kTag request fails and the fourth succeeds again.
  model::FailAllocation(kTag, 3);
  void* first = PoolAlloc(8, kTag);
  void* other = PoolAlloc(8, kOther);
  void* second = PoolAlloc(8, kTag);
  EXPECT_EQ(PoolAlloc(8, kTag), nullptr);
  void* fourth = PoolAlloc(8, kTag);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_NE(fourth, nullptr);
  for (void* p : {first, second, fourth}) PoolFree(p, kTag);
  PoolFree(other, kOther);
}

TEST(Pool, ShareableMemoryIsPageAlignedRoundedAndZeroed) {
  Session session;
  // 360192 bytes is no multiple of the page size, so the last page is only partly asked for.
  constexpr SIZE_T kBytes = 5000 * 72 + 192;
  auto* ring = static_cast<std::uint8_t*>(PoolAlloc(kBytes, kTag, POOL_FLAG_USER_SHAREABLE));
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ring) % PAGE_SIZE, 0u);
  // The step of 997 samples varying offsets within the pages. It misses the last byte, which is
  // checked on its own below.
  for (SIZE_T i = 0; i < kBytes; i += 997) EXPECT_EQ(ring[i], 0) << i;
  EXPECT_EQ(ring[kBytes - 1], 0);
  PoolFree(ring, kTag);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(PoolDeathTest, TouchingTheRoundedTailOfShareableMemoryFails) {
  EXPECT_DEATH(([&] {
                 Session session;
                 auto* ring =
                     static_cast<volatile std::uint8_t*>(PoolAlloc(192, kTag, POOL_FLAG_USER_SHAREABLE));
                 // Index 192 is the first byte past the request but still inside the rounded page,
                 // so only the sanitizer's poisoning can catch it. The volatile pointer keeps the
                 // store from being optimised away.
                 ring[192] = 1;
               }()),
               "use-after-poison");
}
#endif

TEST(PoolDeathTest, LeakIsReportedPerTagAtTeardown) {
  EXPECT_DEATH(([&] {
                 Session session;
                 PoolAlloc(64, kTag);
                 PoolAlloc(64, kTag);
                 PoolFree(PoolAlloc(10, kOther), kOther);
               }()),
               "pool allocations live at teardown: 'LGxR': 2 live \\(128 bytes\\)");
}

TEST(PoolDeathTest, FreeWithAnotherTagFails) {
  EXPECT_DEATH(([&] {
                 Session session;
                 PoolFree(PoolAlloc(64, kTag), kOther);
               }()),
               "PoolFree with tag 'Pack' of an allocation tagged 'LGxR'");
}

TEST(PoolDeathTest, DoubleFreeFails) {
  EXPECT_DEATH(([&] {
                 Session session;
                 void* p = PoolAlloc(64, kTag);
                 PoolFree(p, kTag);
                 PoolFree(p, kTag);
               }()),
               "no live pool allocation");
}

}  // namespace
}  // namespace kplat
