// IRQL, thread priority, timer resolution and counted strings.

#include <mutex>

#include "Fail.h"
#include "Model.h"
#include "kplat/model/Session.h"

namespace kplat {

using model::detail::Fail;
using model::detail::Thread;

// Lengths are in bytes and Length leaves out the terminator: u"abc" gives Length 6 and
// MaximumLength 8. A null source gives 0, 0 and a null buffer. The text is not copied, so source
// must outlive destination.
void RtlInitUnicodeString(UNICODE_STRING* destination, const char16_t* source) {
  USHORT length = 0;
  if (source != nullptr) {
    while (source[length / 2] != 0) length += 2;
  }
  destination->Length = length;
  destination->MaximumLength = source != nullptr ? length + 2 : 0;
  destination->Buffer = const_cast<char16_t*>(source);
}

KIRQL KeGetCurrentIrql() { return Thread().irql; }

void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) {
  auto& thread = Thread();
  // Raising to the current level is allowed, so raises can nest; each saved level must be restored
  // in reverse order.
  if (newIrql < thread.irql) Fail("KeRaiseIrql to %u below the current IRQL %u", newIrql, thread.irql);
  if (newIrql > DISPATCH_LEVEL) Fail("KeRaiseIrql above DISPATCH_LEVEL");
  *oldIrql = thread.irql;
  thread.irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
  auto& thread = Thread();
  if (newIrql > thread.irql) Fail("KeLowerIrql to %u above the current IRQL %u", newIrql, thread.irql);
  // Relies on the held list that the spin lock functions keep when lock bookkeeping is compiled
  // in.
  if (newIrql < DISPATCH_LEVEL && !thread.held.empty())
    Fail("IRQL lowered below DISPATCH_LEVEL while a spin lock is held");
  thread.irql = newIrql;
}

// The thread's own model record serves as its identity, which is what KeSetPriorityThread
// compares.
PKTHREAD KeGetCurrentThread() { return reinterpret_cast<PKTHREAD>(&Thread()); }

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  if (thread != KeGetCurrentThread()) Fail("KeSetPriorityThread on another thread is not modelled");
  if (priority < 0 || priority > 31) Fail("KeSetPriorityThread with priority %d", priority);
  // Stores the new priority and returns the previous one, so that the caller can restore it.
  return std::exchange(Thread().priority, priority);
}

ULONG ExSetTimerResolution(ULONG desiredTime, bool setResolution) {
  auto& state = model::detail::Global();
  std::lock_guard lock(state.mutex);
  if (setResolution) state.timerResolution = desiredTime;
  // A stored 0 means that nothing was requested in this session, and the fixed default is reported
  // instead.
  return state.timerResolution != 0 ? state.timerResolution : 156250;
}

}  // namespace kplat

namespace kplat::model {

KPRIORITY CurrentThreadPriority() { return detail::Thread().priority; }

ULONG TimerResolutionRequested() {
  auto& state = detail::Global();
  std::lock_guard lock(state.mutex);
  return state.timerResolution;
}

// Scope guard: the level found on entry is kept in old_ and restored by the destructor, so locks
// taken inside must be released before the scope ends.
AtDispatch::AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old_); }
AtDispatch::~AtDispatch() { KeLowerIrql(old_); }

}  // namespace kplat::model
