#pragma once
// Kernel and NDIS events, waits and sleeps. Timed waits and sleeps run on the
// model's clock (virtual by default, so a long wait costs nothing in a test).
// Waiting or sleeping at DISPATCH_LEVEL, or while holding a spin lock, is a
// fault the model reports.

#include "kplat/Base.h"

namespace kplat {

enum EVENT_TYPE : ULONG { NotificationEvent = 0, SynchronizationEvent = 1 };

struct KEVENT {
  LONG Signaled;
  ULONG Type;
};
using PKEVENT = KEVENT*;

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, bool state);
// Returns the previous state; may be called at DISPATCH_LEVEL.
LONG KeSetEvent(KEVENT* event, KPRIORITY increment, bool wait);
LONG KeResetEvent(KEVENT* event);
void KeClearEvent(KEVENT* event);
LONG KeReadStateEvent(KEVENT* event);

enum KWAIT_REASON : ULONG { Executive = 0 };

// timeout: 100 ns units, negative = relative, nullptr = no time-out.
// Returns STATUS_SUCCESS or STATUS_TIMEOUT.
NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON reason, KPROCESSOR_MODE mode, bool alertable,
                               const LONG64* timeout);

// NDIS events are notification events.
struct NDIS_EVENT {
  KEVENT Event;
};
void NdisInitializeEvent(NDIS_EVENT* event);
void NdisSetEvent(NDIS_EVENT* event);
void NdisResetEvent(NDIS_EVENT* event);
// msToWait 0 waits without time-out; true when the event was signalled.
bool NdisWaitEvent(NDIS_EVENT* event, ULONG msToWait);

// Sleeps at PASSIVE_LEVEL.
void NdisMSleep(ULONG microseconds);

// Time since start in 100 ns units, monotonic; at any IRQL, without a lock.
ULONG64 KeQueryInterruptTime();

}  // namespace kplat
