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

// False past the end of the list; else *referenced is the index-th live
// binding with a reference, or NULL when it is being freed.
bool ReferenceLiveBinding(kplat::ULONG index, BindingContext** referenced) {
  bool inList = false;
  *referenced = nullptr;
  kplat::ULONG i = 0;
  const LockHold list = AcquireLock(&Globals.BindingListLock, false);
  for (ListEntry* link = Globals.LiveBindings.Flink; link != &Globals.LiveBindings; link = link->Flink, ++i) {
    if (i != index) continue;
    inList = true;
    if (ReferenceIfAlive(FromLiveLink(link))) *referenced = FromLiveLink(link);
    break;
  }
  ReleaseLock(list);
  return inList;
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
  BindingContext* binding = nullptr;
  for (kplat::ULONG index = 0; ReferenceLiveBinding(index, &binding); ++index) {
    if (binding == nullptr) continue;  // its release undoes its mappings
    UnmapRingsOfProcess(binding, process);
    DerefBinding(binding);
  }
}

}  // namespace wendrix
