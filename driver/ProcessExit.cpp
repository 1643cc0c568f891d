#include "ProcessExit.h"

#include "BindingContext.h"
#include "DriverGlobals.h"
#include "RingUserMappings.h"

namespace wendrix {
namespace {

BindingContext* FromLiveLink(ListEntry* link) {
  return reinterpret_cast<BindingContext*>(reinterpret_cast<char*>(link) -
                                           offsetof(BindingContext, LiveLink));
}

// A reference unless the count already reached 0 (the binding is being freed).
bool ReferenceIfAlive(BindingContext* binding) {
  for (;;) {
    const kplat::LONG count = kplat::InterlockedCompareExchange(&binding->RefCount, 0, 0);
    if (count <= 0) return false;
    if (kplat::InterlockedCompareExchange(&binding->RefCount, count + 1, count) == count) return true;
  }
}

// The first live binding after `current` (the first of all for NULL) that is
// not being freed, with a reference. The caller's reference on `current` keeps
// it on the list, so the walk goes on from it even when bindings before it
// have gone meanwhile.
BindingContext* NextLiveBinding(BindingContext* current) {
  BindingContext* next = nullptr;
  const LockHold list = AcquireLock(&Globals.BindingListLock, false);
  ListEntry* link = current != nullptr ? current->LiveLink.Flink : Globals.LiveBindings.Flink;
  for (; link != &Globals.LiveBindings; link = link->Flink) {
    if (ReferenceIfAlive(FromLiveLink(link))) {
      next = FromLiveLink(link);
      break;
    }
  }
  ReleaseLock(list);
  return next;
}

}  // namespace

void TrackBinding(BindingContext* binding) {
  const LockHold list = AcquireLock(&Globals.BindingListLock, false);
  InsertTailList(&Globals.LiveBindings, &binding->LiveLink);
  ReleaseLock(list);
}

void UntrackBinding(BindingContext* binding) {
  const LockHold list = AcquireLock(&Globals.BindingListLock, false);
  if (binding->LiveLink.Flink != nullptr) RemoveEntryList(&binding->LiveLink);
  ReleaseLock(list);
}

void OnProcessNotify(kplat::PEPROCESS process, kplat::HANDLE, kplat::PS_CREATE_NOTIFY_INFO* createInfo) {
  if (createInfo != nullptr) return;
  // A binding being freed is skipped: its release undoes its mappings.
  BindingContext* binding = NextLiveBinding(nullptr);
  while (binding != nullptr) {
    UnmapRingsOfProcess(binding, process);
    BindingContext* next = NextLiveBinding(binding);
    DerefBinding(binding);
    binding = next;
  }
}

}  // namespace wendrix
