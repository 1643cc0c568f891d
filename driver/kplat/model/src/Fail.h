#pragma once
// Loud failure of a kernel rule, and the per-thread kernel state the rules
// are checked against.

#include <string>
#include <utility>
#include <vector>

#include "kplat/Kernel.h"

namespace kplat {
// The model speaks in the shared status values throughout.
using namespace wendrix;  // NOLINT(google-build-using-namespace)
}  // namespace kplat

namespace kplat::model::detail {

// Prints "kplat: <message>" to stderr and aborts the process.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string TagName(ULONG tag);

// Which spin locks each thread holds, and the order and ownership checks
// built on it: left out where the build switches the bookkeeping off.
inline constexpr bool kLockBookkeeping = KPLAT_CHECKS != 0;

struct ThreadState {
  KIRQL irql = PASSIVE_LEVEL;
  std::vector<KSPIN_LOCK*> held;  // empty without the lock bookkeeping
  EPROCESS* process = nullptr;    // nullptr: the system process
  KPRIORITY priority = 8;
};
ThreadState& Thread();

// Fails unless the caller may block: PASSIVE or APC level and no spin lock held.
void CheckMayBlock(const char* what);

// Runs fn at PASSIVE_LEVEL in the system process on the calling thread.
template <typename Fn>
void AsSystem(Fn&& fn) {
  ThreadState& thread = Thread();
  EPROCESS* saved = thread.process;
  thread.process = nullptr;
  fn();
  thread.process = saved;
}

// Runs fn at DISPATCH_LEVEL in the system process on the calling thread.
template <typename Fn>
void AtDispatchAsSystem(Fn&& fn) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  AsSystem(fn);
  KeLowerIrql(old);
}

}  // namespace kplat::model::detail
