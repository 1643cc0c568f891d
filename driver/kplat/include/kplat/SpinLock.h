#pragma once
// Spin locks. Acquiring raises the thread to DISPATCH_LEVEL; the AtDpcLevel
// variants require the caller to be there already. A lock may be given an
// order rank: a thread that holds a ranked lock may only take locks of a
// higher rank, which the model checks on every acquisition.

#include "kplat/Base.h"

namespace kplat {

struct KSPIN_LOCK {
  ULONG_PTR Owner;  // holding thread while held, else 0
  ULONG Rank;       // 0: no declared order
};

// Initialises an unheld lock; rank 0 leaves it out of the order checks.
void KeInitializeSpinLock(KSPIN_LOCK* lock, ULONG rank = 0);

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql);
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock);

}  // namespace kplat
