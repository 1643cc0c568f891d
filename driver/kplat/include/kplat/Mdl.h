#pragma once
// Memory descriptor lists. An MDL can describe at most the pages it was
// allocated for; describing or using more is a fault the model reports.
// User mappings map the described pages a second time into the current
// process; only memory allocated with POOL_FLAG_USER_SHAREABLE can be mapped,
// and a mapping must be undone in the process that made it.

#include "kplat/Base.h"

namespace kplat {

struct MDL {
  MDL* Next;             // chain link (NDIS_MDL_LINKAGE)
  ULONG ByteCount;       // bytes described
  ULONG ByteOffset;      // offset of the first byte in its page
  void* StartVa;         // page-aligned start
  void* MappedSystemVa;  // set once built or mapped
  ULONG MdlFlags;
  ULONG Pages;       // pages this MDL can describe, fixed at allocation
  ULONG BuiltBytes;  // bytes made valid by the last build
};
using PMDL = MDL*;

enum MdlFlagBits : ULONG {
  MDL_SOURCE_IS_NONPAGED_POOL = 0x4,
  MDL_MAPPED_TO_USER = 0x1000,
};

enum MEMORY_CACHING_TYPE : ULONG { MmNonCached = 0, MmCached = 1 };
enum MM_PAGE_PRIORITY : ULONG {
  LowPagePriority = 0,
  NormalPagePriority = 16,
  HighPagePriority = 32,
  MdlMappingNoExecute = 0x40000000,
};

// An MDL able to describe [virtualAddress, virtualAddress + length): its page
// capacity is the span of that range. nullptr when out of memory.
PMDL IoAllocateMdl(void* virtualAddress, ULONG length, bool secondaryBuffer, bool chargeQuota, void* irp);
void IoFreeMdl(PMDL mdl);

// Re-describes an allocated MDL; the range must fit the MDL's pages.
void MmInitializeMdl(PMDL mdl, void* baseVa, SIZE_T length);
// Makes the described non-paged range valid and sets MappedSystemVa.
void MmBuildMdlForNonPagedPool(PMDL mdl);

inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* mdl) { return mdl->ByteOffset; }
inline void* MmGetMdlVirtualAddress(const MDL* mdl) {
  return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
}
inline MDL*& NDIS_MDL_LINKAGE(MDL* mdl) { return mdl->Next; }

// System address of the described bytes; nullptr when they cannot be mapped.
void* MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);

// Maps the MDL's pages into the current process, which must be a user process
// (not the system process of work items and NDIS callbacks). accessMode must
// be UserMode; at most APC_LEVEL. On failure returns nullptr and stores in *exceptionCode
// the status that the real call raises (it never raises here).
void* MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE cacheType,
                                   void* requestedAddress, bool bugCheckOnFailure, ULONG priority,
                                   NTSTATUS* exceptionCode);
// Undoes a user mapping; must run in the process that made it.
void MmUnmapLockedPages(void* baseAddress, PMDL mdl);

// NDIS MDL over a non-paged buffer, already built.
PMDL NdisAllocateMdl(NDIS_HANDLE ndisHandle, void* virtualAddress, ULONG length);
void NdisFreeMdl(PMDL mdl);

}  // namespace kplat
