/*
 * Checks the rules of events and mutexes: what a wait consumes, who may release, how names are
 * shared and when they vanish. Objects are made with CreateOrOpenEvent or CreateOrOpenMutex, and
 * their state is observed through WaitForObject and WaitForEither, often with a timeout of 0 as a
 * plain poll. Threads stand in for other owners within the process, while platform_test_peer
 * children cover sharing by name, death while holding a mutex and counting in a shared section. A
 * successful wait changes an auto-reset event or a mutex, so the order of the checks is part of
 * each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ScopedTestRoot.h"
#include "platform/SharedSection.h"
#include "platform/SyncObjects.h"

namespace {

using namespace platform;
using platform::testing::ChildProcess;

class SyncObjectsTest : public ::testing::Test {
 protected:
  // Makes the name through this test's root; a child can open the same object only if it is passed
  // the resulting string.
  std::string Name(const std::string& base) const { return root_.UniqueName(base); }
  platform::testing::ScopedTestRoot root_;
};

TEST_F(SyncObjectsTest, AutoResetEventSetTwiceByAnotherProcessWakesOneWait) {
  const std::string name = Name("Local\\KemvoTestAutoEvent");
  OwnedHandle event(CreateOrOpenEvent(name, EventReset::Auto, false).handle);
  ASSERT_TRUE(event);
  ChildProcess peer("platform_test_peer", {"set-event", name, "2"});
  ASSERT_TRUE(peer.started());
  // Both sets must be over before the first wait. If the second came after it, the event would be
  // set again and the second wait would succeed.
  ASSERT_EQ(peer.Wait(10000), 0);
  EXPECT_EQ(WaitForObject(event.Get(), 1000), WaitStatus::Signaled);
  // An event is a flag and not a counter: two sets leave it set once, and the first wait used that
  // up.
  EXPECT_EQ(WaitForObject(event.Get(), 50), WaitStatus::TimedOut);
}

TEST_F(SyncObjectsTest, ManualResetEventStaysSetUntilReset) {
  OwnedHandle event(CreateOrOpenEvent("", EventReset::Manual, true).handle);
  ASSERT_TRUE(event);
  EXPECT_EQ(WaitForObject(event.Get(), 0), WaitStatus::Signaled);
  EXPECT_EQ(WaitForObject(event.Get(), 0), WaitStatus::Signaled);
  ASSERT_TRUE(ResetEventHandle(event.Get()));
  EXPECT_EQ(WaitForObject(event.Get(), 0), WaitStatus::TimedOut);
}

TEST_F(SyncObjectsTest, WaitEndsWhenAnotherThreadSetsTheEventAndTimesOutOtherwise) {
  OwnedHandle event(CreateOrOpenEvent("", EventReset::Auto, false).handle);
  ASSERT_TRUE(event);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForObject(event.Get(), 100), WaitStatus::TimedOut);
  // Ten milliseconds of slack below the 100 ms timeout allow for timer rounding while still
  // showing that the call really waited.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));

  // The delay lets the main thread block first. If it is late, the auto-reset event simply stays
  // set until its wait, so the result is the same.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEventHandle(event.Get());
  });
  EXPECT_EQ(WaitForObject(event.Get(), 10000), WaitStatus::Signaled);
  setter.join();
}

TEST_F(SyncObjectsTest, WaitOnTwoReportsWhichOneWasSet) {
  OwnedHandle first(CreateOrOpenEvent("", EventReset::Auto, false).handle);
  OwnedHandle second(CreateOrOpenEvent("", EventReset::Auto, false).handle);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(WaitForEither(first.Get(), second.Get(), 20).status, WaitStatus::TimedOut);

  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SetEventHandle(second.Get());
  });
  const EitherWait woken = WaitForEither(first.Get(), second.Get(), 10000);
  setter.join();
  EXPECT_EQ(woken.status, WaitStatus::Signaled);
  EXPECT_EQ(woken.index, 1);

  // With both set, the first argument wins and only the reported event is consumed: the three
  // polls give index 0, then index 1, then a timeout.
  SetEventHandle(first.Get());
  SetEventHandle(second.Get());
  EXPECT_EQ(WaitForEither(first.Get(), second.Get(), 0).index, 0);
  EXPECT_EQ(WaitForEither(first.Get(), second.Get(), 0).index, 1);
  EXPECT_EQ(WaitForEither(first.Get(), second.Get(), 0).status, WaitStatus::TimedOut);
}

TEST_F(SyncObjectsTest, NamedObjectsAreSharedAndNamespacesKeptApart) {
  const std::string base = Name("KemvoTestNames");
  const CreatedObject local = CreateOrOpenEvent("Local\\" + base, EventReset::Manual, false);
  ASSERT_NE(local.handle, NO_HANDLE);
  EXPECT_FALSE(local.alreadyExisted);
  // A second handle to the same event, not a second event; it has to be closed separately.
  const CreatedObject same = CreateOrOpenEvent("Local\\" + base, EventReset::Manual, false);
  EXPECT_TRUE(same.alreadyExisted);
  const CreatedObject global = CreateOrOpenEvent("Global\\" + base, EventReset::Manual, false);
  EXPECT_FALSE(global.alreadyExisted);

  ASSERT_TRUE(SetEventHandle(same.handle));
  EXPECT_EQ(WaitForObject(local.handle, 0), WaitStatus::Signaled);
  EXPECT_EQ(WaitForObject(global.handle, 0), WaitStatus::TimedOut);

  // Names are case-sensitive.
  const CreatedObject lower = CreateOrOpenEvent("Local\\" + base + "x", EventReset::Manual, false);
  const CreatedObject upper = CreateOrOpenEvent("Local\\" + base + "X", EventReset::Manual, false);
  EXPECT_FALSE(upper.alreadyExisted);
  CloseObject(lower.handle);
  CloseObject(upper.handle);

  // A name of another kind of object cannot be taken.
  EXPECT_EQ(CreateOrOpenMutex("Local\\" + base, false).handle, NO_HANDLE);
  // The Local event has two handles, local and same, so its name goes only when both are closed.
  for (Handle h : {local.handle, same.handle, global.handle}) EXPECT_TRUE(CloseObject(h));
  // Gone with its last handle.
  EXPECT_EQ(OpenEventToSet("Local\\" + base), NO_HANDLE);
}

TEST_F(SyncObjectsTest, EventOpenedToSetCanOnlyBeSet) {
  const std::string name = Name("Global\\KemvoTestRestricted");
  // Opening does not create: before the event exists there is nothing to open.
  EXPECT_EQ(OpenEventToSet(name), NO_HANDLE);
  OwnedHandle event(CreateOrOpenEvent(name, EventReset::Auto, false, ObjectAccess::CreatorAndSystem).handle);
  ASSERT_TRUE(event);
  OwnedHandle setter(OpenEventToSet(name));
  ASSERT_TRUE(setter);
  // Failed and not TimedOut: the handle is refused for waiting, whatever the state of the event.
  // The wait that sees the set goes through the creator's handle.
  EXPECT_EQ(WaitForObject(setter.Get(), 0), WaitStatus::Failed);
  EXPECT_TRUE(SetEventHandle(setter.Get()));
  EXPECT_EQ(WaitForObject(event.Get(), 0), WaitStatus::Signaled);
}

TEST_F(SyncObjectsTest, MutexIsRecursiveForItsOwnerAndExcludesOthers) {
  OwnedHandle mutex(CreateOrOpenMutex("", false).handle);
  ASSERT_TRUE(mutex);
  ASSERT_EQ(WaitForObject(mutex.Get(), 0), WaitStatus::Signaled);
  ASSERT_EQ(WaitForObject(mutex.Get(), 0), WaitStatus::Signaled);

  std::atomic<int> otherResult{-1};
  // Tries the mutex from a new thread, because the owning thread would just take it once more. If
  // the try succeeds, the thread releases the mutex before it ends, so that it is not left
  // abandoned.
  auto tryFromOtherThread = [&] {
    std::thread other([&] {
      const WaitStatus status = WaitForObject(mutex.Get(), 0);
      otherResult = static_cast<int>(status);
      if (status == WaitStatus::Signaled) ReleaseMutexHandle(mutex.Get());
    });
    other.join();
    return static_cast<WaitStatus>(otherResult.load());
  };
  std::thread([&] { EXPECT_FALSE(ReleaseMutexHandle(mutex.Get())) << "only the owner releases"; }).join();
  EXPECT_EQ(tryFromOtherThread(), WaitStatus::TimedOut);
  ASSERT_TRUE(ReleaseMutexHandle(mutex.Get()));
  // Ownership is counted: two waits took the mutex to 2, and one release leaves it at 1, so it is
  // still held.
  EXPECT_EQ(tryFromOtherThread(), WaitStatus::TimedOut) << "taken twice, released once";
  ASSERT_TRUE(ReleaseMutexHandle(mutex.Get()));
  EXPECT_FALSE(ReleaseMutexHandle(mutex.Get())) << "not owned any more";
  EXPECT_EQ(tryFromOtherThread(), WaitStatus::Signaled);
}

TEST_F(SyncObjectsTest, MutexOfAKilledHolderComesAbandonedToTheNextWaiter) {
  const std::string mutexName = Name("Local\\KemvoTestHeldMutex");
  const std::string readyName = Name("Local\\KemvoTestHolderReady");
  OwnedHandle mutex(CreateOrOpenMutex(mutexName, false).handle);
  OwnedHandle ready(CreateOrOpenEvent(readyName, EventReset::Auto, false).handle);
  ASSERT_TRUE(mutex && ready);
  ChildProcess holder("platform_test_peer", {"hold-mutex", mutexName, readyName});
  ASSERT_TRUE(holder.started());
  // The child signals once it owns the mutex; killing it sooner could leave nothing to abandon.
  ASSERT_EQ(WaitForObject(ready.Get(), 10000), WaitStatus::Signaled);
  EXPECT_EQ(WaitForObject(mutex.Get(), 0), WaitStatus::TimedOut);
  holder.Kill();
  EXPECT_EQ(WaitForObject(mutex.Get(), 10000), WaitStatus::Abandoned);
  // Abandoned still hands over ownership, so this thread must release it like any other successful
  // wait.
  ASSERT_TRUE(ReleaseMutexHandle(mutex.Get()));
  EXPECT_EQ(WaitForObject(mutex.Get(), 0), WaitStatus::Signaled) << "abandoned is reported once";
  ReleaseMutexHandle(mutex.Get());
}

TEST_F(SyncObjectsTest, SingleInstanceMutexIsSeenAsExistingByASecondProcess) {
  const std::string name = Name("Local\\KemvoTestInstance");
  const CreatedObject first = CreateOrOpenMutex(name, true, ObjectAccess::Everyone);
  ASSERT_NE(first.handle, NO_HANDLE);
  EXPECT_FALSE(first.alreadyExisted);
  {
    ChildProcess second("platform_test_peer", {"instance", name});
    // The child exits with 3 when the mutex already existed, and with 0, as at the end of this
    // test, when it was the first.
    EXPECT_EQ(second.Wait(10000), 3);
  }
  OwnedHandle probe(OpenExistingMutex(name));
  EXPECT_TRUE(probe);
  // The probe is a handle like any other and would keep the name alive past the close of the first
  // one.
  probe.Reset();
  ReleaseMutexHandle(first.handle);
  CloseObject(first.handle);
  EXPECT_EQ(OpenExistingMutex(name), NO_HANDLE);
  ChildProcess later("platform_test_peer", {"instance", name});
  EXPECT_EQ(later.Wait(10000), 0);
}

// Four processes add to one counter in a shared section under one named mutex:
// no addition is lost.
TEST_F(SyncObjectsTest, NamedMutexSerialisesProcesses) {
  const std::string mutexName = Name("Local\\KemvoTestCounterMutex");
  const std::string sectionName = Name("KemvoTestCounter");
  OwnedHandle mutex(CreateOrOpenMutex(mutexName, false).handle);
  const SectionResult section = CreateOrOpenSection(sectionName, 64);
  ASSERT_TRUE(mutex);
  ASSERT_NE(section.handle, NO_HANDLE);
  // A new section is zero-filled, so the counter starts at 0 without being written here.
  auto* counter = static_cast<std::uint32_t*>(MapSection(section.handle, 64));
  ASSERT_NE(counter, nullptr);
  constexpr int kRounds = 300;
  std::vector<std::unique_ptr<ChildProcess>> counters;
  // All four children are started before any is waited for, so that their additions can overlap.
  for (int i = 0; i < 4; ++i) {
    counters.push_back(std::make_unique<ChildProcess>(
        "platform_test_peer",
        std::vector<std::string>{"count", mutexName, sectionName, std::to_string(kRounds)}));
  }
  for (auto& child : counters) EXPECT_EQ(child->Wait(60000), 0);
  // Signaled, where Abandoned would mean that a child ended while holding the mutex. The expected
  // total is 4 times 300, or 1200.
  ASSERT_EQ(WaitForObject(mutex.Get(), 1000), WaitStatus::Signaled);
  EXPECT_EQ(*counter, 4u * kRounds);
  ReleaseMutexHandle(mutex.Get());
  UnmapSection(counter);
  CloseObject(section.handle);
}

TEST_F(SyncObjectsTest, ClosedOrBogusHandlesFail) {
  const Handle event = CreateOrOpenEvent("", EventReset::Auto, false).handle;
  ASSERT_NE(event, NO_HANDLE);
  ASSERT_TRUE(CloseObject(event));
  // NO_HANDLE is what a failed create or open returns, so passing such a result on has to give an
  // error and not reach some object.
  EXPECT_FALSE(CloseObject(NO_HANDLE));
  EXPECT_FALSE(SetEventHandle(NO_HANDLE));
  EXPECT_EQ(WaitForObject(NO_HANDLE, 0), WaitStatus::Failed);
}

}  // namespace
