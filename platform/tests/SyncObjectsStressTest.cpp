#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ScopedTestRoot.h"
#include "platform/SyncObjects.h"

// Many threads on one table-backed mutex and on a pair of events: the mutex
// admits one owner at a time and no set of an auto-reset event is lost when
// each set waits for its answer.

namespace {

using namespace platform;

TEST(SyncObjectsStress, MutexAdmitsOneOwnerAtATime) {
  platform::testing::ScopedTestRoot root;
  OwnedHandle mutex(CreateOrOpenMutex("Local\\KemvoStressMutex", false).handle);
  ASSERT_TRUE(mutex);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  long counter = 0;
  int inside = 0;
  int overlaps = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (WaitForObject(mutex.Get(), WAIT_FOREVER_MS) != WaitStatus::Signaled) return;
        if (++inside != 1) ++overlaps;
        ++counter;
        --inside;
        ReleaseMutexHandle(mutex.Get());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

TEST(SyncObjectsStress, PingPongLosesNoSet) {
  platform::testing::ScopedTestRoot root;
  OwnedHandle ping(CreateOrOpenEvent("", EventReset::Auto, false).handle);
  OwnedHandle pong(CreateOrOpenEvent("", EventReset::Auto, false).handle);
  OwnedHandle never(CreateOrOpenEvent("", EventReset::Manual, false).handle);
  ASSERT_TRUE(ping && pong && never);
  constexpr int kRounds = 5000;
  int answered = 0;
  std::thread responder([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (WaitForObject(ping.Get(), 10000) != WaitStatus::Signaled) return;
      ++answered;
      SetEventHandle(pong.Get());
    }
  });
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    SetEventHandle(ping.Get());
    if (WaitForEither(never.Get(), pong.Get(), 10000).index != 1) break;
  }
  responder.join();
  EXPECT_EQ(rounds, kRounds);
  EXPECT_EQ(answered, kRounds);
}

}  // namespace
