// Spin locks: real mutual exclusion between threads, IRQL raise and restore,
// and the order and ownership checks.

#include <algorithm>
#include <atomic>
#include <thread>

#include "Fail.h"
#include "kplat/model/Session.h"

namespace kplat {

using model::detail::Fail;
using model::detail::Thread;

namespace {

// A lock's owner: any address unique to the thread, reached without a call.
ULONG_PTR Self() {
  // Live threads have distinct addresses here, and none is null, so an Owner of 0 can mean a free
  // lock.
  thread_local char self;
  return reinterpret_cast<ULONG_PTR>(&self);
}

}  // namespace

void KeInitializeSpinLock(KSPIN_LOCK* lock, ULONG rank) {
  std::atomic_ref<ULONG_PTR>(lock->Owner).store(0, std::memory_order_release);
  lock->Rank = rank;
}

void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
  std::atomic_ref<ULONG_PTR> owner(lock->Owner);
  if constexpr (model::detail::kLockBookkeeping) {
    auto& thread = Thread();
    if (thread.irql != DISPATCH_LEVEL) Fail("KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
    // A relaxed load is enough: this thread alone stores its own address, so a match cannot be
    // stale.
    if (owner.load(std::memory_order_relaxed) == Self())
      Fail("spin lock %p acquired twice by one thread", lock);
    // Ranks must rise strictly. Holding rank 2, a thread may take rank 3 but not 2 or 1. Rank 0
    // opts out of the check, both as the lock being taken and as one already held.
    if (lock->Rank != 0) {
      for (const KSPIN_LOCK* held : thread.held) {
        if (held->Rank >= lock->Rank) {
          Fail("lock order violation: taking lock %p (rank %u) while holding lock %p (rank %u)", lock,
               lock->Rank, held, held->Rank);
        }
      }
    }
  }
  ULONG_PTR expected = 0;
  while (
      !owner.compare_exchange_weak(expected, Self(), std::memory_order_acquire, std::memory_order_relaxed)) {
    // A failed exchange leaves the current owner in expected. Without the reset to 0, the next try
    // would match that owner and steal the lock.
    expected = 0;
    std::this_thread::yield();
  }
  if constexpr (model::detail::kLockBookkeeping) Thread().held.push_back(lock);
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) {
  std::atomic_ref<ULONG_PTR> owner(lock->Owner);
  if constexpr (model::detail::kLockBookkeeping) {
    auto& thread = Thread();
    if (owner.load(std::memory_order_relaxed) != Self())
      Fail("releasing spin lock %p, which this thread does not hold", lock);
    if (thread.irql != DISPATCH_LEVEL) Fail("spin lock %p released below DISPATCH_LEVEL", lock);
    // The search allows locks to be released in any order, not just the reverse of taking them.
    thread.held.erase(std::find(thread.held.begin(), thread.held.end(), lock));
  }
  // Pairs with the acquire in the exchange, so the next owner sees what was written under the
  // lock.
  owner.store(0, std::memory_order_release);
}

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) {
  // The level goes up first because the next call demands DISPATCH_LEVEL.
  KeRaiseIrql(DISPATCH_LEVEL, oldIrql);
  KeAcquireSpinLockAtDpcLevel(lock);
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql) {
  // The lock goes first: KeLowerIrql fails if the level drops below DISPATCH_LEVEL with a lock
  // still held.
  KeReleaseSpinLockFromDpcLevel(lock);
  KeLowerIrql(oldIrql);
}

}  // namespace kplat

namespace kplat::model {

std::size_t SpinLocksHeld() { return detail::Thread().held.size(); }

}  // namespace kplat::model
