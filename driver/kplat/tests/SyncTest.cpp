/*
 * Tests the kernel model's spin locks, events, clocks, interlocked operations and thread settings.
 * A plain Session has a virtual clock: a timed wait or sleep moves that clock instead of taking
 * real time, and actions scheduled with model::At run as it passes them. Broken rules end the
 * process, so those cases run inside EXPECT_DEATH with a Session of their own. Cases that need the
 * lock bookkeeping skip themselves when KPLAT_CHECKS is off.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kplat/model/Session.h"

namespace kplat {
namespace {

using namespace wendrix;  // NOLINT(google-build-using-namespace)

using model::Session;

TEST(SpinLock, RaisesToDispatchAndRestores) {
  Session session;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLock, RankedLocksInDeclaredOrderAndAtDpcVariants) {
  Session session;
  KSPIN_LOCK list, binding;
  KeInitializeSpinLock(&list, 1);
  KeInitializeSpinLock(&binding, 2);
  KIRQL old;
  KeAcquireSpinLock(&list, &old);
  // This variant leaves the interrupt level alone, which is allowed because the first lock has
  // already raised it. The inner lock goes first on release, since releasing the outer one drops
  // the level back to the saved value.
  KeAcquireSpinLockAtDpcLevel(&binding);
  KeReleaseSpinLockFromDpcLevel(&binding);
  KeReleaseSpinLock(&list, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLockDeathTest, LockOrderViolationFails) {
  if (!KPLAT_CHECKS) GTEST_SKIP() << "the lock bookkeeping is left out of this build";
  EXPECT_DEATH(([&] {
                 Session session;
                 KSPIN_LOCK list, binding;
                 KeInitializeSpinLock(&list, 1);
                 KeInitializeSpinLock(&binding, 2);
                 KIRQL old;
                 KeAcquireSpinLock(&binding, &old);
                 // Same ranks as in the test above but taken in reverse, 2 and then 1. A single
                 // thread is enough to report it; no actual deadlock has to happen.
                 KeAcquireSpinLockAtDpcLevel(&list);
               }()),
               "lock order violation: taking lock .* \\(rank 1\\) while holding lock .* \\(rank 2\\)");
}

TEST(SpinLockDeathTest, AtDpcVariantBelowDispatchFails) {
  if (!KPLAT_CHECKS) GTEST_SKIP() << "the lock bookkeeping is left out of this build";
  EXPECT_DEATH(([&] {
                 Session session;
                 KSPIN_LOCK lock;
                 KeInitializeSpinLock(&lock);
                 // Nothing has raised the level, so the thread is still at PASSIVE_LEVEL here.
                 KeAcquireSpinLockAtDpcLevel(&lock);
               }()),
               "KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
}

TEST(SpinLockDeathTest, SecondAcquireByTheSameThreadFails) {
  if (!KPLAT_CHECKS) GTEST_SKIP() << "the lock bookkeeping is left out of this build";
  EXPECT_DEATH(([&] {
                 Session session;
                 KSPIN_LOCK lock;
                 KeInitializeSpinLock(&lock);
                 KIRQL a, b;
                 KeAcquireSpinLock(&lock, &a);
                 // A spin lock is not recursive, so without the check this call would spin forever
                 // instead of failing.
                 KeAcquireSpinLock(&lock, &b);
               }()),
               "acquired twice by one thread");
}

TEST(Event, VirtualTimedWaitReturnsAtOnceAndMovesTheClock) {
  Session session;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  const auto started = std::chrono::steady_clock::now();
  // Negative means relative, in units of 100 ns: 5000 ms times 10000. A positive value would be an
  // absolute time.
  const LONG64 timeout = -5000LL * 10000;
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, false, &timeout), wendrix::STATUS_TIMEOUT);
  // Bounds the real time, which shows that the five seconds passed on the virtual clock only.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(model::NowMs(), 5000u);
}

TEST(Event, ScheduledActionSignalsDuringTheWait) {
  Session session;
  NDIS_EVENT event;
  NdisInitializeEvent(&event);
  // Due within the 4500 ms wait, so the wait ends with the clock at 1200 and not at its full
  // timeout.
  model::At(1200, [&] { NdisSetEvent(&event); });
  EXPECT_TRUE(NdisWaitEvent(&event, 4500));
  EXPECT_EQ(model::NowMs(), 1200u);
  EXPECT_TRUE(NdisWaitEvent(&event, 1));  // notification events stay set
}

TEST(Event, SynchronizationEventReleasesOneWaitAndResets) {
  Session session;
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, false);
  // The return value is the previous state. The second set finds the event already signalled and
  // adds nothing, so only one of the two waits below succeeds.
  EXPECT_EQ(KeSetEvent(&event, 1, false), 0);
  EXPECT_EQ(KeSetEvent(&event, 1, false), 1);
  // A pointer to zero polls without blocking, whereas a null pointer would wait without limit.
  const LONG64 zero = 0;
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, false, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, false, &zero), wendrix::STATUS_TIMEOUT);
}

TEST(Event, InfiniteWaitIsReleasedByAnotherThread) {
  Session session;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  std::thread setter([&] {
    // Setting an event is allowed at DISPATCH_LEVEL, unlike waiting for it. If this thread runs
    // first, the notification event stays set and the wait below still returns.
    model::AtDispatch dispatch;
    KeSetEvent(&event, 1, false);
  });
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, false, nullptr), STATUS_SUCCESS);
  setter.join();
}

TEST(Event, ATestSeesThreadsBlockedWithoutTimeout) {
  Session session;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, false);
  EXPECT_FALSE(model::WaitForBlockedThreads(1, 10));
  std::thread waiter([&] { KeWaitForSingleObject(&event, Executive, KernelMode, false, nullptr); });
  // Kept in a variable and checked after the join. Leaving the test early would destroy a joinable
  // thread, which terminates the process.
  const bool blocked = model::WaitForBlockedThreads(1, 10000);
  KeSetEvent(&event, 1, false);
  waiter.join();
  EXPECT_TRUE(blocked);
  EXPECT_FALSE(model::WaitForBlockedThreads(1, 10));
}

TEST(Event, SleepsAdvanceTheVirtualClockAndRunDueActions) {
  Session session;
  int ran = 0;
  model::At(2500, [&] { ++ran; });
  // NdisMSleep takes microseconds, so each round is 1000 ms. The action due at 2500 runs during
  // the third sleep, which covers 2000 to 3000.
  for (int i = 0; i < 3; ++i) NdisMSleep(1000 * 1000);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(model::NowMs(), 3000u);
}

// In 100 ns units at any level; on the virtual clock it moves only with the clock.
TEST(Clock, InterruptTimeFollowsTheModelsClock) {
  Session session;
  const auto atDispatch = [] {
    model::AtDispatch dispatch;
    return KeQueryInterruptTime();
  };
  const ULONG64 start = atDispatch();
  EXPECT_EQ(atDispatch(), start);
  model::AdvanceClock(1500);
  // 1500 ms times 10000 units of 100 ns each gives 15000000.
  EXPECT_EQ(atDispatch() - start, 1500u * 10000);
}

TEST(Clock, InterruptTimeRunsOnTheRealClock) {
  Session session(model::Options{model::ClockMode::Real});
  const ULONG64 start = KeQueryInterruptTime();
  NdisMSleep(20 * 1000);
  // 20 ms is 200000 units. Only a lower bound is checked, because a real sleep may overrun.
  EXPECT_GE(KeQueryInterruptTime() - start, 20u * 1000 * 10);
}

// The name doubles as the start of the expected failure message, for example "wait at
// DISPATCH_LEVEL".
struct BlockingCall {
  const char* name;
  void (*call)();
};

// Nobody sets this event, so the call has to wait, which makes it usable both at a raised level
// and with a lock held.
void WaitOnEvent() {
  NDIS_EVENT event;
  NdisInitializeEvent(&event);
  NdisWaitEvent(&event, 10);
}
void Sleep() { NdisMSleep(10); }

TEST(EventDeathTest, WaitAndSleepAtDispatchFail) {
  for (const BlockingCall& blocking : {BlockingCall{"wait", WaitOnEvent}, BlockingCall{"sleep", Sleep}}) {
    EXPECT_DEATH(([&] {
                   Session session;
                   model::AtDispatch dispatch;
                   blocking.call();
                 }()),
                 std::string(blocking.name) + " at DISPATCH_LEVEL");
  }
}

TEST(EventDeathTest, SpinLockHeldAcrossAWaitFails) {
  if (!KPLAT_CHECKS) GTEST_SKIP() << "the lock bookkeeping is left out of this build";
  EXPECT_DEATH(([&] {
                 Session session;
                 KSPIN_LOCK lock;
                 KeInitializeSpinLock(&lock);
                 KIRQL old;
                 // This also raises the level to dispatch, yet the message must name the held lock
                 // and not just the level.
                 KeAcquireSpinLock(&lock, &old);
                 WaitOnEvent();
               }()),
               "spin lock held across a wait");
}

TEST(Interlocked, OperationsReturnTheKernelResults) {
  volatile LONG value = 5;
  // Increment and decrement return the new value; the exchange operations return the old one.
  EXPECT_EQ(InterlockedIncrement(&value), 6);
  EXPECT_EQ(InterlockedDecrement(&value), 5);
  EXPECT_EQ(InterlockedExchange(&value, 9), 5);
  // The comparand comes last: 9 is compared with 7, and 1 would be stored only on a match.
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 7), 9);  // no match: unchanged
  EXPECT_EQ(InterlockedCompareExchange(&value, 1, 9), 9);
  EXPECT_EQ(value, 1);
  // Lies beyond 32 bits, so an operation that truncated the value would show.
  volatile LONG64 wide = 1LL << 40;
  EXPECT_EQ(InterlockedExchange64(&wide, 3), 1LL << 40);
  WriteNoFence64(&wide, 1LL << 41);
  KeMemoryBarrier();
  EXPECT_EQ(ReadNoFence64(&wide), 1LL << 41);
  int a = 0, b = 0;
  void* volatile pointer = nullptr;
  EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, &a, nullptr), nullptr);
  EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, &b, nullptr), &a);
  EXPECT_EQ(InterlockedExchangePointer(&pointer, nullptr), &a);
}

TEST(Interlocked, SListIsLastInFirstOut) {
  SLIST_HEADER head;
  InitializeSListHead(&head);
  SLIST_ENTRY entries[3];
  for (auto& entry : entries) InterlockedPushEntrySList(&head, &entry);
  EXPECT_EQ(QueryDepthSList(&head), 3);
  EXPECT_EQ(InterlockedPopEntrySList(&head), &entries[2]);
  // Flushing detaches the whole chain at once and returns its head. Entry 2 is already popped, so
  // that is entry 1, and the list is then empty.
  EXPECT_EQ(InterlockedFlushSList(&head), &entries[1]);
  EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
}

TEST(Thread, PriorityAndTimerResolutionAreRecorded) {
  Session session;
  KeSetPriorityThread(KeGetCurrentThread(), 31);
  EXPECT_EQ(model::CurrentThreadPriority(), 31);
  EXPECT_EQ(ExSetTimerResolution(500, true), 500u);
  EXPECT_EQ(model::TimerResolutionRequested(), 500u);
}

}  // namespace
}  // namespace kplat
