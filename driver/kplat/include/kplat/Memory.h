#pragma once
// RtlCopyMemory and RtlZeroMemory: the driver's byte copies and fills. With
// the model's bookkeeping on, every byte that a thread moves through them is
// counted, so that tests bound the work of a step by bytes instead of time.

#include "kplat/Base.h"

namespace kplat {

namespace detail {
#if KPLAT_CHECKS
void NoteMemoryTraffic(void* destination, SIZE_T copied, SIZE_T zeroed);
#else
inline void NoteMemoryTraffic(void*, SIZE_T, SIZE_T) {}
#endif
}  // namespace detail

inline void RtlCopyMemory(void* destination, const void* source, SIZE_T length) {
  detail::NoteMemoryTraffic(destination, length, 0);
  __builtin_memcpy(destination, source, length);
}

inline void RtlZeroMemory(void* destination, SIZE_T length) {
  detail::NoteMemoryTraffic(destination, 0, length);
  __builtin_memset(destination, 0, length);
}

}  // namespace kplat
