/*
 * Ties a control-device file to one binding through two links: the pointer in the file's context
 * and the binding's FileObject with its attach flags. A claim sets both under the list lock and
 * then the binding lock. Cleanup drops only the binding's side, and close later takes the pointer
 * together with the reference it stands for. Requests borrow the binding through a reference of
 * their own, and the attach gate puts the longer operations around these steps in sequence.
 */
#include "FileBinding.h"

#include "BindingContext.h"
#include "DriverEntry.h"
#include "DriverGlobals.h"
#include "WendrixConstants.h"

namespace wendrix {
namespace {

// The caller holds the binding's lock. A file that is no longer the attached one changes nothing,
// so a late detach cannot undo the claim of a newer file.
void ClearAttachment(BindingContext* binding, kplat::WDFFILEOBJECT file) {
  if (binding->FileObject != file) return;
  binding->Flags &= ~BINDING_ATTACH_MASK;
  binding->FileObject = nullptr;
}

}  // namespace

BindingContext* ReferenceFileBinding(kplat::WDFFILEOBJECT file) {
  FILE_OBJECT_CONTEXT* context = FileContextOf(file);
  const LockHold list = AcquireLock(&Globals.BindingListLock, false);
  BindingContext* binding = context->Binding;
  // The reference is taken before the list lock is dropped; afterwards a close could take the
  // pointer and release the last reference.
  if (binding != nullptr) RefBinding(binding);
  ReleaseLock(list);
  return binding;
}

bool ClaimBindingForFile(BindingContext* binding, kplat::WDFFILEOBJECT file) {
  FILE_OBJECT_CONTEXT* context = FileContextOf(file);
  const LockHold list = AcquireLock(&Globals.BindingListLock, false);
  const LockHold hold = AcquireLock(&binding->Lock, true);
  // Test and update share one hold of both locks, so of two files racing for the same binding only
  // one sees the attach bits clear.
  const bool claimed = (binding->Flags & BINDING_STATE_MASK) == BINDING_STATE_BOUND &&
                       (binding->Flags & BINDING_ATTACH_MASK) == 0 && context->Binding == nullptr;
  if (claimed) {
    context->Binding = binding;
    binding->FileObject = file;
    binding->Flags = (binding->Flags & ~BINDING_ATTACH_MASK) | BINDING_FLAG_ATTACHED;
  }
  ReleaseLock(hold);
  ReleaseLock(list);
  return claimed;
}

bool ReleaseFileClaim(BindingContext* binding, kplat::WDFFILEOBJECT file) {
  FILE_OBJECT_CONTEXT* context = FileContextOf(file);
  const LockHold list = AcquireLock(&Globals.BindingListLock, false);
  const LockHold hold = AcquireLock(&binding->Lock, true);
  // If close has already taken the pointer, this is false and the caller must not drop the file's
  // reference a second time.
  const bool released = context->Binding == binding;
  if (released) {
    context->Binding = nullptr;
    ClearAttachment(binding, file);
  }
  ReleaseLock(hold);
  ReleaseLock(list);
  return released;
}

void DetachFile(BindingContext* binding, kplat::WDFFILEOBJECT file) {
  const LockHold hold = AcquireLock(&binding->Lock, false);
  ClearAttachment(binding, file);
  ReleaseLock(hold);
}

BindingContext* TakeFileBinding(kplat::WDFFILEOBJECT file) {
  FILE_OBJECT_CONTEXT* context = FileContextOf(file);
  const LockHold list = AcquireLock(&Globals.BindingListLock, false);
  BindingContext* binding = context->Binding;
  // Clearing the pointer in the same hold hands the reference out once: a second call gets NULL.
  context->Binding = nullptr;
  ReleaseLock(list);
  return binding;
}

void EnterAttachGate(BindingContext* binding) {
  // The wait has no time-out, so each entry needs a LeaveAttachGate on every path out, or the next
  // caller blocks for good.
  kplat::KeWaitForSingleObject(&binding->AttachGate, kplat::Executive, kplat::KernelMode, false, nullptr);
}

void LeaveAttachGate(BindingContext* binding) { kplat::KeSetEvent(&binding->AttachGate, 0, false); }

bool IsAttachedTo(BindingContext* binding, kplat::WDFFILEOBJECT file) {
  const LockHold hold = AcquireLock(&binding->Lock, false);
  // The answer can be stale as soon as the lock is released, unless the caller is inside the
  // attach gate.
  const bool attached = binding->FileObject == file && (binding->Flags & BINDING_ATTACH_MASK) != 0;
  ReleaseLock(hold);
  return attached;
}

}  // namespace wendrix
