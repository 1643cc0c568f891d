#pragma once
// Base types of the kernel layer: integer widths, IRQL, counted strings,
// handles, and the thread-level services (priority, timer resolution).
// Plain C++: Wendrix includes this from kernel-shaped code.

#include <cstddef>
#include <cstdint>

#include "WendrixStatus.h"

// The model's bookkeeping (lock order and ownership, memory traffic) is on
// unless the build switches it off: the release build that benchmarks measure
// leaves it out, as the real kernel has none of it.
#ifndef KPLAT_CHECKS
#define KPLAT_CHECKS 1
#endif

namespace kplat {

using wendrix::NDIS_STATUS;
using wendrix::NT_ERROR;
using wendrix::NT_SUCCESS;
using wendrix::NTSTATUS;

using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using ULONG64 = std::uint64_t;
using LONG64 = std::int64_t;
using ULONG_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using HANDLE = void*;
using NDIS_HANDLE = void*;

constexpr SIZE_T PAGE_SIZE = 4096;

constexpr SIZE_T ROUND_TO_PAGES(SIZE_T size) { return (size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1); }

// Number of pages that [va, va + size) touches.
inline SIZE_T ADDRESS_AND_SIZE_TO_SPAN_PAGES(const void* va, SIZE_T size) {
  if (size == 0) return 0;
  const ULONG_PTR start = reinterpret_cast<ULONG_PTR>(va);
  return ((start + size - 1) / PAGE_SIZE) - (start / PAGE_SIZE) + 1;
}

// UTF-16 counted string; lengths in bytes, no terminator required.
struct UNICODE_STRING {
  USHORT Length;
  USHORT MaximumLength;
  char16_t* Buffer;
};
using NDIS_STRING = UNICODE_STRING;

// Points a UNICODE_STRING at a NUL-terminated literal (no copy).
void RtlInitUnicodeString(UNICODE_STRING* destination, const char16_t* source);

// Interrupt request level of the calling thread.
using KIRQL = UCHAR;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
void KeLowerIrql(KIRQL newIrql);

enum KPROCESSOR_MODE : UCHAR { KernelMode = 0, UserMode = 1 };

// Scheduling priority of a thread (0..31); the model records it per thread.
struct KTHREAD;
using PKTHREAD = KTHREAD*;
using KPRIORITY = LONG;
PKTHREAD KeGetCurrentThread();
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);

// System timer resolution request in 100 ns units; returns the resolution in force.
ULONG ExSetTimerResolution(ULONG desiredTime, bool setResolution);

}  // namespace kplat
