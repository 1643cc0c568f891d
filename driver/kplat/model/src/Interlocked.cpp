// Interlocked operations and lists. The no-fence 64-bit load and store are
// acquire and release here, so that race detectors see the ordering that the
// driver's full fences give on real hardware.

#include <atomic>
#include <thread>

#include "Fail.h"

namespace kplat {

LONG InterlockedIncrement(volatile LONG* addend) { return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(volatile LONG* addend) { return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(volatile LONG* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// On a mismatch the builtin stores the value it found into comparand, and on a match comparand
// already equals the old value, so returning it gives the previous value in both cases. With 5 in
// memory, comparand 3 and exchange 9, memory stays 5 and 5 is returned.
LONG InterlockedCompareExchange(volatile LONG* destination, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
LONG64 InterlockedExchange64(volatile LONG64* target, LONG64 value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
LONG64 InterlockedCompareExchange64(volatile LONG64* destination, LONG64 exchange, LONG64 comparand) {
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
void* InterlockedExchangePointer(void* volatile* target, void* value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
void* InterlockedCompareExchangePointer(void* volatile* destination, void* exchange, void* comparand) {
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
LONG64 ReadNoFence64(const volatile LONG64* source) { return __atomic_load_n(source, __ATOMIC_ACQUIRE); }
void WriteNoFence64(volatile LONG64* destination, LONG64 value) {
  __atomic_store_n(destination, value, __ATOMIC_RELEASE);
}

void KeMemoryBarrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }

namespace {

// Spin lock held for the lifetime of the object, built on the Guard word inside the list header: 0
// is free, 1 is taken. It is not recursive, so a list function must not call another one on the
// same header while it holds a guard.
class SListGuard {
 public:
  explicit SListGuard(SLIST_HEADER* head) : guard_(head->Guard) {
    ULONG expected = 0;
    while (!guard_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      // A failed exchange has overwritten expected with the current value, 1. Without this reset
      // the next attempt would match a taken guard and let two threads in.
      expected = 0;
      std::this_thread::yield();
    }
  }
  ~SListGuard() { guard_.store(0, std::memory_order_release); }

 private:
  std::atomic_ref<ULONG> guard_;
};

}  // namespace

// Stores the guard as free without acquiring it, so no other thread may be using the list at this
// point.
void InitializeSListHead(SLIST_HEADER* head) {
  head->Head = nullptr;
  head->Depth = 0;
  std::atomic_ref<ULONG>(head->Guard).store(0, std::memory_order_release);
}

// Returns the former first entry, or nullptr when the list was empty. The caller keeps ownership
// of the entry's memory; the list just links through Next.
SLIST_ENTRY* InterlockedPushEntrySList(SLIST_HEADER* head, SLIST_ENTRY* entry) {
  SListGuard guard(head);
  SLIST_ENTRY* previous = head->Head;
  entry->Next = previous;
  head->Head = entry;
  ++head->Depth;
  return previous;
}

SLIST_ENTRY* InterlockedPopEntrySList(SLIST_HEADER* head) {
  SListGuard guard(head);
  SLIST_ENTRY* first = head->Head;
  // An empty list returns nullptr and leaves Depth alone, so the count cannot go below zero here.
  if (first != nullptr) {
    head->Head = first->Next;
    --head->Depth;
  }
  return first;
}

// Detaches the whole chain in one step. The entries stay linked through Next, last pushed first,
// and the caller walks them from the returned entry.
SLIST_ENTRY* InterlockedFlushSList(SLIST_HEADER* head) {
  SListGuard guard(head);
  SLIST_ENTRY* first = head->Head;
  head->Head = nullptr;
  head->Depth = 0;
  return first;
}

USHORT QueryDepthSList(SLIST_HEADER* head) {
  SListGuard guard(head);
  return static_cast<USHORT>(head->Depth);
}

}  // namespace kplat
