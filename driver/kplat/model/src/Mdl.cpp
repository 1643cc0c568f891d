// MDLs: page capacity, build state, system addresses and user mappings.

#include <sys/mman.h>

#include <atomic>
#include <unordered_map>

#include "Fail.h"
#include "Model.h"
#include "Objects.h"

namespace kplat::model::detail {
namespace {

constexpr ULONG kMdlTag = PoolTag("Mdl ");

// What the model knows about an MDL beyond its own fields. driverOwned separates MDLs from
// IoAllocateMdl, which IoFreeMdl accepts, from those of ModelMdl, which it refuses.
struct MdlInfo {
  bool driverOwned;
  EPROCESS* mappedIn = nullptr;  // process holding the user mapping
};

// The mutex guards the map, the entries in it, the injected failure and the serial counter. It is
// not recursive, so helpers that take it, such as CheckLive, must be called before it is locked.
struct MdlRegistry {
  std::mutex mutex;
  std::unordered_map<const MDL*, MdlInfo> live;
  NTSTATUS failNextMapping = STATUS_SUCCESS;
  std::uint64_t nextSerial = 1;
};

MdlRegistry& Mdls() {
  static MdlRegistry registry;
  return registry;
}

// Splits the address into page start and offset: with 4096-byte pages, 0x12345 gives StartVa
// 0x12000 and ByteOffset 0x345. BuiltBytes drops to 0, so the MDL must be built again before
// CheckMdlUse accepts a non-empty range. Pages is left alone because it is the capacity, not part
// of the description.
void Describe(MDL* mdl, void* va, SIZE_T length) {
  const ULONG_PTR address = reinterpret_cast<ULONG_PTR>(va);
  mdl->StartVa = reinterpret_cast<void*>(address & ~(PAGE_SIZE - 1));
  mdl->ByteOffset = static_cast<ULONG>(address & (PAGE_SIZE - 1));
  mdl->ByteCount = static_cast<ULONG>(length);
  mdl->MappedSystemVa = nullptr;
  mdl->MdlFlags = 0;
  mdl->BuiltBytes = 0;
}

MDL* NewMdl(void* va, ULONG length) {
  auto* mdl = new MDL{};
  Describe(mdl, va, length);
  // The capacity is fixed here from the first address and length. With 4096-byte pages, 100 bytes
  // at offset 4090 cross a boundary and get 2 pages.
  mdl->Pages = static_cast<ULONG>(ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, length));
  return mdl;
}

// Looks the pointer up by value and does not read through it, so a freed or stray MDL is reported
// instead of being dereferenced.
void CheckLive(const MDL* mdl, const char* what) {
  auto& registry = Mdls();
  std::lock_guard lock(registry.mutex);
  if (registry.live.find(mdl) == registry.live.end())
    Fail("%s: %p is no live MDL", what, static_cast<const void*>(mdl));
}

ULONG SpanPages(const MDL* mdl) {
  return static_cast<ULONG>(ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount));
}

}  // namespace

void CheckMdlUse(const MDL* mdl, const char* what) {
  CheckLive(mdl, what);
  // Catches an MDL that was described but not built, where BuiltBytes is 0, and one whose
  // ByteCount was raised after the build.
  if (mdl->ByteCount > mdl->BuiltBytes) {
    Fail("MDL used beyond its pages (%s): %u bytes described, %u built", what, mdl->ByteCount,
         mdl->BuiltBytes);
  }
  // The byte count alone is not enough, since a changed offset can add a page: 4096 bytes at
  // offset 0 span one 4096-byte page, but at offset 100 they span two.
  if (SpanPages(mdl) > mdl->Pages) {
    Fail("MDL used beyond its pages (%s): %u bytes at offset %u span %u pages, the MDL holds %u", what,
         mdl->ByteCount, mdl->ByteOffset, SpanPages(mdl), mdl->Pages);
  }
}

void CheckNotUserMapped(const void* base, std::size_t length, const char* what) {
  auto& registry = Mdls();
  std::lock_guard lock(registry.mutex);
  const char* first = static_cast<const char*>(base);
  for (const auto& [mdl, info] : registry.live) {
    const char* start = static_cast<const char*>(MmGetMdlVirtualAddress(mdl));
    // Half-open overlap test on the addresses the MDL describes, not on the user addresses. A
    // mapped range that begins exactly at the end of the tested one does not count as overlapping.
    if (info.mappedIn != nullptr && start < first + length && start + mdl->ByteCount > first) {
      Fail("%s while it is still mapped into process %u (%s)", what, info.mappedIn->pid,
           info.mappedIn->name.c_str());
    }
  }
}

MDL* ModelMdl(void* address, ULONG length) {
  MDL* mdl = NewMdl(address, length);
  {
    auto& registry = Mdls();
    std::lock_guard lock(registry.mutex);
    // Registered before the build, because MmBuildMdlForNonPagedPool fails for an MDL that is not
    // in the map. The inner scope drops the lock first, as that check takes the same mutex.
    registry.live[mdl] = MdlInfo{false};
  }
  MmBuildMdlForNonPagedPool(mdl);
  return mdl;
}

void RedescribeModelMdl(MDL* mdl, void* address, ULONG length) {
  if (ADDRESS_AND_SIZE_TO_SPAN_PAGES(address, length) > mdl->Pages)
    Fail("model MDL of %u pages pointed at %u bytes at offset %zu", mdl->Pages, length,
         reinterpret_cast<ULONG_PTR>(address) & (PAGE_SIZE - 1));
  Describe(mdl, address, length);
  // Has to follow Describe, which zeroes these fields. Setting them directly does the work of
  // MmBuildMdlForNonPagedPool without its registry lookup.
  mdl->BuiltBytes = length;
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  mdl->MappedSystemVa = address;
}

void FreeModelMdl(MDL* mdl) {
  auto& registry = Mdls();
  {
    std::lock_guard lock(registry.mutex);
    // Unregistered before the delete; otherwise a new MDL could be given the same address and lose
    // its fresh entry to this erase.
    registry.live.erase(mdl);
  }
  delete mdl;
}

// Deletes what is still registered, the driver's MDLs included, without discharging them from the
// pool counts. nextSerial runs on, so mapping serials do not repeat after a reset.
void ResetMdls() {
  auto& registry = Mdls();
  std::lock_guard lock(registry.mutex);
  for (auto& [mdl, info] : registry.live) delete mdl;
  registry.live.clear();
  registry.failNextMapping = STATUS_SUCCESS;
}

}  // namespace kplat::model::detail

namespace kplat {

using namespace model::detail;

PMDL IoAllocateMdl(void* virtualAddress, ULONG length, bool secondaryBuffer, bool chargeQuota, void* irp) {
  if (secondaryBuffer || chargeQuota || irp != nullptr)
    Fail("IoAllocateMdl: only a stand-alone MDL is modelled");
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fail("IoAllocateMdl above DISPATCH_LEVEL");
  // Charged before anything is created, so an injected failure returns nullptr with nothing to
  // undo. IoFreeMdl discharges the same tag and size.
  if (!Charge(kMdlTag, sizeof(MDL))) return nullptr;
  MDL* mdl = NewMdl(virtualAddress, length);
  auto& registry = Mdls();
  std::lock_guard lock(registry.mutex);
  // The new MDL is described but not built: a non-empty one fails CheckMdlUse until
  // MmBuildMdlForNonPagedPool has run.
  registry.live[mdl] = MdlInfo{true};
  return mdl;
}

void IoFreeMdl(PMDL mdl) {
  auto& registry = Mdls();
  {
    std::lock_guard lock(registry.mutex);
    auto found = registry.live.find(mdl);
    if (found == registry.live.end() || !found->second.driverOwned)
      Fail("IoFreeMdl of %p, which is no MDL of the driver", static_cast<void*>(mdl));
    if (found->second.mappedIn != nullptr) Fail("IoFreeMdl of an MDL whose user mapping is still in place");
    registry.live.erase(found);
  }
  delete mdl;
  Discharge(kMdlTag, sizeof(MDL));
}

// Points an existing MDL at another range within the pages it was allocated for. The earlier build
// is void afterwards, even when the new range is the same.
void MmInitializeMdl(PMDL mdl, void* baseVa, SIZE_T length) {
  CheckLive(mdl, "MmInitializeMdl");
  const auto pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(baseVa, length);
  if (pages > mdl->Pages) {
    Fail("MDL used beyond its pages: describing %zu bytes over %zu pages with an MDL of %u", length, pages,
         mdl->Pages);
  }
  Describe(mdl, baseVa, length);
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
  CheckLive(mdl, "MmBuildMdlForNonPagedPool");
  if (SpanPages(mdl) > mdl->Pages)
    Fail("MDL used beyond its pages: built over %u pages, holds %u", SpanPages(mdl), mdl->Pages);
  mdl->BuiltBytes = mdl->ByteCount;
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  // The model uses the described address itself as the system address, so no separate mapping is
  // made.
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
}

void* MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) {
  CheckMdlUse(mdl, "MmGetSystemAddressForMdlSafe");
  return MmGetMdlVirtualAddress(mdl);
}

void* MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE accessMode, MEMORY_CACHING_TYPE,
                                   void* requestedAddress, bool, ULONG, NTSTATUS* exceptionCode) {
  CheckMayBlock("user mapping");
  if (accessMode != UserMode || requestedAddress != nullptr)
    Fail("only user mappings at an address of the system's choice are modelled");
  // Must come before the registry lock, which CheckLive takes as well. It also ensures that the
  // lookup below finds an entry rather than adding one.
  CheckMdlUse(mdl, "MmMapLockedPagesSpecifyCache");
  EPROCESS* process = CurrentProcess();
  if (process == SystemProcess()) Fail("user mapping in the system process, which has no user address space");
  auto& registry = Mdls();
  std::lock_guard lock(registry.mutex);
  MdlInfo& info = registry.live[mdl];
  if (info.mappedIn != nullptr)
    Fail("MDL %p is already mapped into process %u", static_cast<void*>(mdl), info.mappedIn->pid);
  // The exchange disarms the injected failure as it reports it, so one request fails one mapping.
  // It comes after the rule checks, so a misuse still aborts while a failure is armed.
  if (registry.failNextMapping != STATUS_SUCCESS) {
    *exceptionCode = std::exchange(registry.failNextMapping, STATUS_SUCCESS);
    return nullptr;
  }
  // Whole pages are mapped, so the shareable allocation must cover them completely. With 4096-byte
  // pages, 4096 bytes at offset 100 need 8192 bytes.
  const std::size_t length = std::size_t{SpanPages(mdl)} * PAGE_SIZE;
  SharedRegion region;
  if (!FindShared(mdl->StartVa, length, &region))
    Fail("user mapping of memory that was not allocated with POOL_FLAG_USER_SHAREABLE");
  const auto offset = static_cast<off_t>(static_cast<char*>(mdl->StartVa) - region.base);
  // A shared mapping of the region's own descriptor, so user and driver see the same bytes at two
  // addresses.
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, region.fd, offset);
  if (base == MAP_FAILED) {
    *exceptionCode = wendrix::STATUS_INSUFFICIENT_RESOURCES;
    return nullptr;
  }
  // The caller gets the address of the first described byte, not of the page. MmUnmapLockedPages
  // expects this same value back, while mapBase is kept for munmap.
  char* user = static_cast<char*>(base) + mdl->ByteOffset;
  {
    // The process lock is taken inside the registry lock, in the same order as in
    // MmUnmapLockedPages. Reversing it in one place could deadlock the two.
    std::lock_guard processLock(process->mutex);
    process->mappings.push_back({user, static_cast<char*>(base), length, mdl, region.fd,
                                 static_cast<std::uint64_t>(offset), registry.nextSerial++});
  }
  info.mappedIn = process;
  mdl->MdlFlags |= MDL_MAPPED_TO_USER;
  return user;
}

void MmUnmapLockedPages(void* baseAddress, PMDL mdl) {
  CheckMayBlock("user unmapping");
  auto& registry = Mdls();
  std::lock_guard lock(registry.mutex);
  auto found = registry.live.find(mdl);
  if (found == registry.live.end() || found->second.mappedIn == nullptr)
    Fail("MmUnmapLockedPages of an MDL that is not mapped");
  EPROCESS* owner = found->second.mappedIn;
  EPROCESS* current = CurrentProcess();
  // A user address has meaning in the process it was mapped in, so the unmapping must run with
  // that process current.
  if (owner != current) {
    Fail("user mapping undone in another process: mapped in process %u (%s), unmapped in process %u (%s)",
         owner->pid, owner->name.c_str(), current->pid, current->name.c_str());
  }
  std::lock_guard processLock(owner->mutex);
  auto& mappings = owner->mappings;
  for (auto it = mappings.begin(); it != mappings.end(); ++it) {
    if (it->mdl != mdl) continue;
    if (it->userAddress != baseAddress) Fail("MmUnmapLockedPages with an address the mapping did not return");
    // Uses the page-aligned base and full length from the record, since baseAddress may lie inside
    // the first page. The record is read before erase destroys it, and the loop ends there because
    // the iterator is no longer valid.
    munmap(it->mapBase, it->mapLength);
    mappings.erase(it);
    found->second.mappedIn = nullptr;
    mdl->MdlFlags &= ~MDL_MAPPED_TO_USER;
    return;
  }
  Fail("MmUnmapLockedPages: mapping not found in process %u", owner->pid);
}

// Allocates and builds in one step, so the MDL can be used at once. A failed charge passes through
// as nullptr.
PMDL NdisAllocateMdl(NDIS_HANDLE, void* virtualAddress, ULONG length) {
  PMDL mdl = IoAllocateMdl(virtualAddress, length, false, false, nullptr);
  if (mdl != nullptr) MmBuildMdlForNonPagedPool(mdl);
  return mdl;
}

void NdisFreeMdl(PMDL mdl) { IoFreeMdl(mdl); }

}  // namespace kplat

namespace kplat::model {

// Arms a failure for the next mapping that passes the rule checks. A later call replaces the code,
// and STATUS_SUCCESS disarms it.
void FailNextUserMapping(NTSTATUS exceptionCode) {
  auto& registry = detail::Mdls();
  std::lock_guard lock(registry.mutex);
  registry.failNextMapping = exceptionCode;
}

}  // namespace kplat::model
