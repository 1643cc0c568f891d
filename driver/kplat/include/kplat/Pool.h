#pragma once
// Tagged non-paged pool. Every allocation of the driver goes through here with
// a four-character tag; the model counts live allocations per tag and fails
// loudly when one is still live at teardown.

#include "kplat/Base.h"

namespace kplat {

// A tag as it reads in pool dumps: PoolTag("LGxR").
constexpr ULONG PoolTag(const char (&text)[5]) {
  return static_cast<ULONG>(static_cast<UCHAR>(text[0])) |
         static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
         static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 |
         static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

enum PoolFlags : ULONG {
  // Non-paged, not executable, contents undefined.
  POOL_FLAG_NON_PAGED = 0x1,
  // Memory that may be mapped into a user process through an MDL: page-aligned,
  // rounded up to whole pages, zeroed, and backed by shareable memory so that
  // nothing but the allocation itself is ever exposed to user mode.
  POOL_FLAG_USER_SHAREABLE = 0x2,
};

// Returns nullptr when the pool is exhausted (or the model injects a failure).
void* PoolAlloc(SIZE_T bytes, ULONG tag, ULONG flags = POOL_FLAG_NON_PAGED);

// Frees an allocation; the tag must be the one it was allocated with.
void PoolFree(void* memory, ULONG tag);

}  // namespace kplat
