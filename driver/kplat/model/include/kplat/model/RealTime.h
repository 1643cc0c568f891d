#pragma once
// Scheduling of the model's threads that stand for the kernel's own work: an
// adapter's receive interrupt runs before any thread, and a request runs in
// its caller's context, whose callers on the data path are real-time audio
// threads. Real-time where the process may have it; left as it is otherwise.

namespace kplat::model {

enum class KernelContext { ReceiveInterrupt, CallerRequest };

// Sets the calling thread's scheduling for the context; false when refused.
bool RunThreadAs(KernelContext context);

}  // namespace kplat::model
