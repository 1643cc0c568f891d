#pragma once
// Byte copies and fills of the data path, the driver's RtlCopyMemory and
// RtlZeroMemory.

#include <cstdint>

namespace wendrix {

inline void CopyBytes(void* destination, const void* source, std::uint64_t length) {
  __builtin_memcpy(destination, source, length);
}

inline void ZeroBytes(void* destination, std::uint64_t length) { __builtin_memset(destination, 0, length); }

}  // namespace wendrix
