/*
 * Sets up, counts and frees the context of a bound adapter. Its locks and gates are initialised
 * once, after which the reference count decides how long it lives. Operations in flight are
 * counted separately under the binding's own lock, and the last to end during a close wakes
 * whoever waits for the drain. Each lock hold remembers how it was taken, so that its release
 * matches.
 */
#include "BindingContext.h"

#include "LockRanks.h"
#include "ProcessExit.h"
#include "SdpStreamInfo.h"
#include "StreamResources.h"

namespace wendrix {

using namespace kplat;

void InitializeBindingLocks(BindingContext* binding) {
  KeInitializeSpinLock(&binding->DataPathLock, LOCK_RANK_DATA_PATH);
  KeInitializeSpinLock(&binding->StreamTableLock, LOCK_RANK_STREAM_TABLE);
  KeInitializeSpinLock(&binding->RxRing.Lock, LOCK_RANK_RING);
  KeInitializeSpinLock(&binding->TxRing.Lock, LOCK_RANK_RING);
  KeInitializeSpinLock(&binding->TxEnableLock, LOCK_RANK_TX_ENABLE);
  KeInitializeSpinLock(&binding->Lock, LOCK_RANK_BINDING);
  // Both gates start signalled, so the first waiter passes; a synchronisation event resets itself
  // with each wait it satisfies, which admits one holder at a time.
  KeInitializeEvent(&binding->RingMapGate, SynchronizationEvent, true);
  KeInitializeEvent(&binding->AttachGate, SynchronizationEvent, true);
}

void RefBinding(BindingContext* binding) { InterlockedIncrement(&binding->RefCount); }

void DerefBinding(BindingContext* binding) {
  if (InterlockedDecrement(&binding->RefCount) != 0) return;
  // Streaming resources that no file will release: an open that failed after
  // making them keeps them for the binding's next open, which may never come.
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) FreeStreamResources(binding);
  UntrackBinding(binding);
  // Names that discovery entered after the streaming resources were released.
  for (RxStreamSlot& stream : binding->RxStreams) FreeSessionName(stream.SessionName);
  if (binding->NblPool != nullptr) NdisFreeNetBufferListPool(binding->NblPool);
  PoolFree(binding, PoolTag("Nuio"));
}

void CountPendingOpOn(BindingContext* binding, bool atDispatch) {
  const LockHold hold = AcquireLock(&binding->Lock, atDispatch);
  binding->PendingOps += 1;
  ReleaseLock(hold);
}

void CountPendingOpOff(BindingContext* binding, bool atDispatch) {
  const LockHold hold = AcquireLock(&binding->Lock, atDispatch);
  if (binding->PendingOps > 0) binding->PendingOps -= 1;
  if ((binding->Flags & BINDING_STATE_MASK) == BINDING_STATE_CLOSING && binding->PendingOps == 0 &&
      binding->DrainEvent != nullptr) {
    KeSetEvent(binding->DrainEvent, 0, false);
    // Cleared under the same lock, so the event is set once per drain and not touched afterwards.
    binding->DrainEvent = nullptr;
  }
  ReleaseLock(hold);
}

LockHold AcquireLock(KSPIN_LOCK* lock, bool atDispatch) {
  // The old IRQL given here is only a filler; KeAcquireSpinLock overwrites it, and the other path
  // never restores it.
  LockHold hold{lock, DISPATCH_LEVEL, atDispatch};
  if (atDispatch) {
    KeAcquireSpinLockAtDpcLevel(lock);
  } else {
    KeAcquireSpinLock(lock, &hold.OldIrql);
  }
  return hold;
}

void ReleaseLock(const LockHold& hold) {
  if (hold.AtDispatch) {
    KeReleaseSpinLockFromDpcLevel(hold.Lock);
  } else {
    KeReleaseSpinLock(hold.Lock, hold.OldIrql);
  }
}

}  // namespace wendrix
