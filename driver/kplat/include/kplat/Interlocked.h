#pragma once
// Interlocked operations (all with full-fence semantics), the full memory
// fence, and interlocked singly linked lists.

#include "kplat/Base.h"

namespace kplat {

LONG InterlockedIncrement(volatile LONG* addend);
LONG InterlockedDecrement(volatile LONG* addend);
LONG InterlockedExchange(volatile LONG* target, LONG value);
LONG InterlockedCompareExchange(volatile LONG* destination, LONG exchange, LONG comparand);
LONG64 InterlockedExchange64(volatile LONG64* target, LONG64 value);
LONG64 InterlockedCompareExchange64(volatile LONG64* destination, LONG64 exchange, LONG64 comparand);
void* InterlockedExchangePointer(void* volatile* target, void* value);
void* InterlockedCompareExchangePointer(void* volatile* destination, void* exchange, void* comparand);
// Atomic 64-bit load and store without a fence of their own.
LONG64 ReadNoFence64(const volatile LONG64* source);
void WriteNoFence64(volatile LONG64* destination, LONG64 value);

// Full memory fence: no load or store moves across it.
void KeMemoryBarrier();

struct SLIST_ENTRY {
  SLIST_ENTRY* Next;
};

struct SLIST_HEADER {
  SLIST_ENTRY* Head;
  ULONG Depth;
  ULONG Guard;  // the model's own guard against a pop racing the reuse of an entry
};

void InitializeSListHead(SLIST_HEADER* head);
// Both return the previous first entry / the popped entry, or nullptr.
SLIST_ENTRY* InterlockedPushEntrySList(SLIST_HEADER* head, SLIST_ENTRY* entry);
SLIST_ENTRY* InterlockedPopEntrySList(SLIST_HEADER* head);
SLIST_ENTRY* InterlockedFlushSList(SLIST_HEADER* head);
USHORT QueryDepthSList(SLIST_HEADER* head);

}  // namespace kplat
