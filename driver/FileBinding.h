#pragma once
// The binding a control-device file has open. Every change of a file's
// context and every reference taken from it happens under the binding-list
// lock, so a request never uses a binding that a concurrent close of the same
// file is releasing: it holds a reference of its own for its whole run.

#include "kplat/Kernel.h"

namespace wendrix {

struct BindingContext;

// The file's binding with a reference for the caller, or NULL.
BindingContext* ReferenceFileBinding(kplat::WDFFILEOBJECT file);

// Attaches the binding to the file: only a bound binding that no file has
// attached, to a file that has none. The caller's reference becomes the file's.
bool ClaimBindingForFile(BindingContext* binding, kplat::WDFFILEOBJECT file);

// Detaches the binding from the file and clears the file's context when it
// still names this binding; true when it did, and the caller then owns the
// file's reference.
bool ReleaseFileClaim(BindingContext* binding, kplat::WDFFILEOBJECT file);

// Cleanup: the binding is no longer attached, while the file's context and
// reference stay until the file closes.
void DetachFile(BindingContext* binding, kplat::WDFFILEOBJECT file);

// Close: clears the file's context; the caller owns the reference it held.
BindingContext* TakeFileBinding(kplat::WDFFILEOBJECT file);

// Open, close and cleanup of a binding, and the requests that change or map
// it, run one at a time, at PASSIVE_LEVEL.
// A request that its file's cleanup overtook (and after which another file
// may have attached the binding) finds, once inside, that the binding is no
// longer attached to its file, and leaves it alone.
void EnterAttachGate(BindingContext* binding);
void LeaveAttachGate(BindingContext* binding);
bool IsAttachedTo(BindingContext* binding, kplat::WDFFILEOBJECT file);

}  // namespace wendrix
