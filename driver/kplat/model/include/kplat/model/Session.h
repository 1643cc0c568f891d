#pragma once
// One run of the kernel model. A test creates a Session first; its end checks
// the kernel rules that only teardown can see (live pool allocations per tag,
// indicated lists not returned, requests never completed, references left)
// and aborts with a report when one is broken, then resets the model.

#include <cstdint>
#include <functional>

#include "kplat/Kernel.h"

namespace kplat::model {

enum class ClockMode {
  Virtual,  // timed waits that are not satisfied jump the clock to their deadline
  Real,     // timed waits and sleeps take real time (threaded stress runs)
};

enum class WorkMode {
  Manual,  // queued work items run when the test calls RunWorkItems
  Thread,  // system worker threads run them as they come
};

struct Options {
  ClockMode clock = ClockMode::Virtual;
  WorkMode work = WorkMode::Manual;
  unsigned workerThreads = 2;
};

class Session {
 public:
  explicit Session(Options options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// Clock, in milliseconds since the session started.
std::uint64_t NowMs();
// Moves the virtual clock forward, running the actions that fall due.
void AdvanceClock(std::uint64_t ms);
// Runs action (at PASSIVE_LEVEL, in whichever thread moves the clock past
// atMs): lets a test make something happen while the driver waits or sleeps.
void At(std::uint64_t atMs, std::function<void()> action);
// Waits, at most timeoutMs of real time, until at least `threads` threads are
// blocked in waits without time-out (on an event the driver waits for, or a
// request's completion); false on time-out. Lets a test act once the driver
// waits, on any clock.
bool WaitForBlockedThreads(std::size_t threads, std::uint32_t timeoutMs);

// Work items. RunWorkItems runs queued items, and those they queue, until none is left.
std::size_t RunWorkItems();
std::size_t PendingWorkItems();

// Pool accounting and fault injection: the nth next allocation of tag fails
// (1 = the next one).
std::size_t LiveAllocations(ULONG tag);
void FailAllocation(ULONG tag, unsigned nth = 1);

// The next user mapping fails as if mapping had raised exceptionCode.
void FailNextUserMapping(NTSTATUS exceptionCode);

// Bytes the calling thread has copied and zeroed through RtlCopyMemory and
// RtlZeroMemory (counted only where the model keeps its bookkeeping).
struct MemoryTraffic {
  std::uint64_t copied = 0;
  std::uint64_t zeroed = 0;
};
MemoryTraffic ThreadMemoryTraffic();
// Runs hook on the calling thread before each RtlZeroMemory that thread makes
// outside the hook itself: lets a test act in the middle of a long clearing.
// An empty hook removes it.
void OnThreadZeroMemory(std::function<void(void* destination, std::size_t bytes)> hook);

// Spin locks the calling thread holds (known only with the bookkeeping on).
std::size_t SpinLocksHeld();

// What the driver asked of the thread and the system.
KPRIORITY CurrentThreadPriority();
ULONG TimerResolutionRequested();

// Raises the calling test thread to DISPATCH_LEVEL for its lifetime.
class AtDispatch {
 public:
  AtDispatch();
  ~AtDispatch();
  AtDispatch(const AtDispatch&) = delete;
  AtDispatch& operator=(const AtDispatch&) = delete;

 private:
  KIRQL old_;
};

}  // namespace kplat::model
