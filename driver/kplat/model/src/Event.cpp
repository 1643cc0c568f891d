// Events, waits, sleeps and the clock. One lock and one condition variable
// serve every wait: events are few and waits short in tests. On the virtual
// clock a timed wait that is not satisfied runs the test's scheduled actions
// that fall due before its deadline and then jumps the clock to the deadline.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>
#include <unordered_map>

#include "Fail.h"
#include "Model.h"
#include "Objects.h"

namespace kplat::model::detail {
namespace {

using Clock100ns = std::uint64_t;  // 100 ns units since the session started
constexpr Clock100ns kInfinite = ~Clock100ns{0};

// The clock fields are written under the mutex and read without it too:
// KeQueryInterruptTime runs in the data path, where the real kernel reads a
// shared value and takes no lock.
struct WaitState {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<ClockMode> mode{ClockMode::Virtual};
  std::atomic<Clock100ns> now{0};
  std::atomic<std::chrono::steady_clock::rep> realStart{
      std::chrono::steady_clock::now().time_since_epoch().count()};
  std::multimap<Clock100ns, std::function<void()>> actions;
  // Threads in a wait without time-out, and what wakes a test waiting for them.
  std::size_t blocked = 0;
  std::condition_variable blockedChanged;
  // Events waited on in other OS processes. Their own lock: the write that
  // wakes the other process is a system call, kept out of the lock that
  // every wait and every request's completion takes.
  std::mutex signalMutex;
  std::unordered_map<const KEVENT*, int> signalFds;  // under signalMutex
};

WaitState& Waits() {
  static WaitState state;
  return state;
}

Clock100ns ClockNow(WaitState& waits) {
  if (waits.mode == ClockMode::Virtual) return waits.now;
  const std::chrono::steady_clock::duration elapsed{
      std::chrono::steady_clock::now().time_since_epoch().count() - waits.realStart};
  return static_cast<Clock100ns>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100);
}

// Moves the virtual clock to at, never back.
void MoveClockTo(WaitState& waits, Clock100ns at) {
  if (at > waits.now) waits.now = at;
}

bool TryConsume(KEVENT* event) {
  if (event->Signaled == 0) return false;
  if (event->Type == SynchronizationEvent) event->Signaled = 0;
  return true;
}

// Runs the earliest action due at or before limit; false when there is none.
bool RunNextAction(std::unique_lock<std::mutex>& lock, Clock100ns limit) {
  auto& waits = Waits();
  auto next = waits.actions.begin();
  if (next == waits.actions.end() || next->first > limit) return false;
  std::function<void()> action = std::move(next->second);
  MoveClockTo(waits, next->first);
  waits.actions.erase(next);
  lock.unlock();
  AsSystem([&] {
    KIRQL old = Thread().irql;
    Thread().irql = PASSIVE_LEVEL;
    action();
    Thread().irql = old;
  });
  lock.lock();
  return true;
}

// Counted, so that a test can act while the driver waits.
void BlockWithoutTimeout(std::unique_lock<std::mutex>& lock) {
  auto& waits = Waits();
  waits.blocked += 1;
  waits.blockedChanged.notify_all();
  waits.changed.wait(lock);
  waits.blocked -= 1;
}

// Waits for event (or, with event nullptr, only for the time) until deadline.
bool WaitUntil(KEVENT* event, Clock100ns deadline) {
  auto& waits = Waits();
  std::unique_lock lock(waits.mutex);
  for (;;) {
    if (event != nullptr && TryConsume(event)) return true;
    if (waits.mode == ClockMode::Virtual) {
      if (RunNextAction(lock, deadline)) continue;
      if (deadline != kInfinite) {
        MoveClockTo(waits, deadline);
        return false;
      }
      BlockWithoutTimeout(lock);
    } else if (deadline == kInfinite) {
      BlockWithoutTimeout(lock);
    } else {
      const Clock100ns now = ClockNow(waits);
      if (now >= deadline) return false;
      waits.changed.wait_for(lock, std::chrono::nanoseconds((deadline - now) * 100));
    }
  }
}

Clock100ns DeadlineAfter(std::uint64_t relative100ns) {
  auto& waits = Waits();
  std::lock_guard lock(waits.mutex);
  return ClockNow(waits) + relative100ns;
}

}  // namespace

void ResetClock(ClockMode mode) {
  auto& waits = Waits();
  std::lock_guard lock(waits.mutex);
  waits.mode = mode;
  waits.now = 0;
  waits.realStart = std::chrono::steady_clock::now().time_since_epoch().count();
  waits.actions.clear();
}

void NotifyWaiters() {
  auto& waits = Waits();
  std::lock_guard lock(waits.mutex);
  waits.changed.notify_all();
}

// Waits used by the user side too: timeoutMs ~0u waits without time-out.
bool WaitEventMs(KEVENT* event, std::uint32_t timeoutMs) {
  const Clock100ns deadline = timeoutMs == ~0u ? kInfinite : DeadlineAfter(std::uint64_t{timeoutMs} * 10000);
  return WaitUntil(event, deadline);
}

EventObject::~EventObject() {
  auto& waits = Waits();
  std::lock_guard lock(waits.signalMutex);
  if (auto found = waits.signalFds.find(&event); found != waits.signalFds.end()) {
    close(found->second);
    waits.signalFds.erase(found);
  }
}

void EventObject::SignalAlso(int eventFd) {
  auto& waits = Waits();
  std::lock_guard lock(waits.signalMutex);
  waits.signalFds[&event] = eventFd;
}

}  // namespace kplat::model::detail

namespace kplat {

using namespace model::detail;

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, bool state) {
  auto& waits = Waits();
  std::lock_guard lock(waits.mutex);
  event->Signaled = state ? 1 : 0;
  event->Type = type;
}

LONG KeSetEvent(KEVENT* event, KPRIORITY, bool wait) {
  if (wait) Fail("KeSetEvent with Wait TRUE is not modelled");
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fail("KeSetEvent above DISPATCH_LEVEL");
  auto& waits = Waits();
  LONG previous;
  {
    std::lock_guard lock(waits.mutex);
    previous = event->Signaled;
    event->Signaled = 1;
    waits.changed.notify_all();
  }
  std::lock_guard lock(waits.signalMutex);
  if (auto found = waits.signalFds.find(event); found != waits.signalFds.end()) {
    const std::uint64_t one = 1;
    (void)!write(found->second, &one, sizeof(one));  // non-blocking; a full counter is still signalled
  }
  return previous;
}

LONG KeResetEvent(KEVENT* event) {
  auto& waits = Waits();
  std::lock_guard lock(waits.mutex);
  return std::exchange(event->Signaled, 0);
}

void KeClearEvent(KEVENT* event) { KeResetEvent(event); }

LONG KeReadStateEvent(KEVENT* event) {
  auto& waits = Waits();
  std::lock_guard lock(waits.mutex);
  return event->Signaled;
}

NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON, KPROCESSOR_MODE, bool, const LONG64* timeout) {
  auto* event = static_cast<KEVENT*>(object);
  if (timeout != nullptr && *timeout > 0) Fail("absolute time-outs are not modelled");
  if (timeout != nullptr && *timeout == 0) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fail("KeWaitForSingleObject above DISPATCH_LEVEL");
    auto& waits = Waits();
    std::lock_guard lock(waits.mutex);
    return TryConsume(event) ? STATUS_SUCCESS : wendrix::STATUS_TIMEOUT;
  }
  CheckMayBlock("wait");
  const Clock100ns deadline =
      timeout == nullptr ? kInfinite : DeadlineAfter(static_cast<std::uint64_t>(-*timeout));
  return WaitUntil(event, deadline) ? STATUS_SUCCESS : wendrix::STATUS_TIMEOUT;
}

void NdisInitializeEvent(NDIS_EVENT* event) { KeInitializeEvent(&event->Event, NotificationEvent, false); }
void NdisSetEvent(NDIS_EVENT* event) { KeSetEvent(&event->Event, 0, false); }
void NdisResetEvent(NDIS_EVENT* event) { KeResetEvent(&event->Event); }

bool NdisWaitEvent(NDIS_EVENT* event, ULONG msToWait) {
  if (msToWait == 0)
    return KeWaitForSingleObject(&event->Event, Executive, KernelMode, false, nullptr) == STATUS_SUCCESS;
  const LONG64 timeout = -static_cast<LONG64>(msToWait) * 10000;
  return KeWaitForSingleObject(&event->Event, Executive, KernelMode, false, &timeout) == STATUS_SUCCESS;
}

void NdisMSleep(ULONG microseconds) {
  CheckMayBlock("sleep");
  auto& waits = Waits();
  if (waits.mode == model::ClockMode::Real) {
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    return;
  }
  WaitUntil(nullptr, DeadlineAfter(std::uint64_t{microseconds} * 10));
  std::this_thread::yield();  // lets threaded completions progress while the driver polls
}

ULONG64 KeQueryInterruptTime() { return model::detail::ClockNow(model::detail::Waits()); }

}  // namespace kplat

namespace kplat::model {

std::uint64_t NowMs() {
  auto& waits = detail::Waits();
  std::lock_guard lock(waits.mutex);
  return detail::ClockNow(waits) / 10000;
}

void AdvanceClock(std::uint64_t ms) {
  auto& waits = detail::Waits();
  if (waits.mode == ClockMode::Real) detail::Fail("AdvanceClock on the real clock");
  std::unique_lock lock(waits.mutex);
  const std::uint64_t target = waits.now + ms * 10000;
  while (detail::RunNextAction(lock, target)) {
  }
  MoveClockTo(waits, target);
}

bool WaitForBlockedThreads(std::size_t threads, std::uint32_t timeoutMs) {
  auto& waits = detail::Waits();
  std::unique_lock lock(waits.mutex);
  return waits.blockedChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                       [&] { return waits.blocked >= threads; });
}

void At(std::uint64_t atMs, std::function<void()> action) {
  auto& waits = detail::Waits();
  if (waits.mode == ClockMode::Real) detail::Fail("scheduled actions need the virtual clock");
  std::lock_guard lock(waits.mutex);
  waits.actions.emplace(atMs * 10000, std::move(action));
  waits.changed.notify_all();
}

}  // namespace kplat::model
