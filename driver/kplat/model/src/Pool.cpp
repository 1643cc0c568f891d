// Tagged pool: live counts per tag, injected failures, leak report, and
// shareable (memfd-backed) allocations for memory mapped into user processes.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>

#include "Fail.h"
#include "Model.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KPLAT_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define KPLAT_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
// Both arguments are still evaluated, so variables used only for poisoning raise no unused
// warnings.
#define KPLAT_POISON(address, size) ((void)(address), (void)(size))
#define KPLAT_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace kplat::model::detail {
namespace {

constexpr unsigned char kFreshPattern = 0xA5;  // non-zero, so that unzeroed use shows

// Bookkeeping for one live block, keyed by its address in PoolState::live. A block from malloc has
// fd -1 and mappedSize 0; a shareable one owns its descriptor until UnmapShareable closes it.
struct Allocation {
  ULONG tag;
  std::size_t size;
  int fd;  // shareable allocations only, else -1
  std::size_t mappedSize;
};

struct TagCount {
  std::size_t count = 0;
  std::size_t bytes = 0;
};

// One mutex guards all three maps. perTag can exceed what live holds, since Charge counts
// allocations that have no entry there.
struct PoolState {
  std::mutex mutex;
  std::unordered_map<void*, Allocation> live;
  std::map<ULONG, TagCount> perTag;
  std::map<ULONG, unsigned> failAfter;  // tag -> allocations until the injected failure
};

PoolState& Pool() {
  static PoolState state;
  return state;
}

// Counts an allocation before its memory exists. An injected failure returns false without
// counting: with failAfter at 3, two calls pass, the third reaches 0 and fails, and the erased
// entry lets the fourth pass.
bool ChargeLocked(PoolState& pool, ULONG tag, std::size_t bytes) {
  if (tag == 0) Fail("pool allocation without a tag");
  auto fail = pool.failAfter.find(tag);
  if (fail != pool.failAfter.end() && --fail->second == 0) {
    pool.failAfter.erase(fail);
    return false;
  }
  auto& count = pool.perTag[tag];
  ++count.count;
  count.bytes += bytes;
  return true;
}

// An unknown tag gets a fresh entry with count 0 here and so fails the same check as one released
// too often.
void DischargeLocked(PoolState& pool, ULONG tag, std::size_t bytes) {
  auto& count = pool.perTag[tag];
  if (count.count == 0) Fail("tag '%s' released more often than allocated", TagName(tag).c_str());
  --count.count;
  count.bytes -= bytes;
}

// Returns a shared mapping of whole pages, at least one even for 0 bytes. The size has to be set
// before the seals, because F_SEAL_GROW would refuse the ftruncate. On success the caller owns
// both the mapping and the descriptor; on failure both are already released.
void* MapShareable(std::size_t bytes, int* fd, std::size_t* mappedSize) {
  *mappedSize = ROUND_TO_PAGES(bytes == 0 ? 1 : bytes);
  *fd = memfd_create("kplat-shared", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (*fd < 0) return nullptr;
  // The memory is handed to other processes (wendrix-host's clients): sealed at
  // its size, so that none of them can shrink it under the driver.
  if (ftruncate(*fd, static_cast<off_t>(*mappedSize)) != 0 ||
      fcntl(*fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    close(*fd);
    return nullptr;
  }
  void* memory = mmap(nullptr, *mappedSize, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
  if (memory == MAP_FAILED) {
    close(*fd);
    return nullptr;
  }
  // The rounding belongs to the pages, not to the allocation: the driver may not touch it.
  KPLAT_POISON(static_cast<char*>(memory) + bytes, *mappedSize - bytes);
  return memory;
}

// The poison is lifted over the whole mapping first, so that a later mapping at the same address
// does not inherit it.
void UnmapShareable(void* memory, const Allocation& allocation) {
  KPLAT_UNPOISON(memory, allocation.mappedSize);
  munmap(memory, allocation.mappedSize);
  close(allocation.fd);
}

}  // namespace

// For memory that is obtained elsewhere but counted under a pool tag. False means an injected
// failure: nothing was counted, so no Discharge may follow.
bool Charge(ULONG tag, std::size_t bytes) {
  auto& pool = Pool();
  std::lock_guard lock(pool.mutex);
  return ChargeLocked(pool, tag, bytes);
}

void Discharge(ULONG tag, std::size_t bytes) {
  auto& pool = Pool();
  std::lock_guard lock(pool.mutex);
  DischargeLocked(pool, tag, bytes);
}

// Finds the shareable block that contains the whole range, measured against the page-rounded size.
// In an 8192-byte mapping, offset 4096 with length 4096 matches and length 4097 does not. The
// region describes the entire block rather than the range, and its descriptor still belongs to the
// pool.
bool FindShared(const void* address, std::size_t length, SharedRegion* region) {
  auto& pool = Pool();
  std::lock_guard lock(pool.mutex);
  const char* start = static_cast<const char*>(address);
  for (const auto& [base, allocation] : pool.live) {
    const char* first = static_cast<const char*>(base);
    if (allocation.fd < 0 || start < first || start + length > first + allocation.mappedSize) continue;
    *region = {allocation.fd, static_cast<char*>(base), allocation.mappedSize};
    return true;
  }
  return false;
}

void CheckPoolAtTeardown() {
  auto& pool = Pool();
  std::string report;
  {
    std::lock_guard lock(pool.mutex);
    for (const auto& [tag, count] : pool.perTag) {
      // Tags stay in the map after their last release, so a zero count is normal here.
      if (count.count == 0) continue;
      report += " '" + TagName(tag) + "': " + std::to_string(count.count) + " live (" +
                std::to_string(count.bytes) + " bytes);";
    }
  }
  if (!report.empty()) Fail("pool allocations live at teardown:%s", report.c_str());
}

// Frees every live block without the tag and user-mapping checks of PoolFree, and drops injected
// failures that have not fired. Pointers from PoolAlloc are invalid afterwards.
void ResetPool() {
  auto& pool = Pool();
  std::lock_guard lock(pool.mutex);
  for (auto& [base, allocation] : pool.live) {
    if (allocation.fd >= 0) {
      UnmapShareable(base, allocation);
    } else {
      std::free(base);
    }
  }
  pool.live.clear();
  pool.perTag.clear();
  pool.failAfter.clear();
}

}  // namespace kplat::model::detail

namespace kplat {

using namespace model::detail;

void* PoolAlloc(SIZE_T bytes, ULONG tag, ULONG flags) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fail("PoolAlloc above DISPATCH_LEVEL");
  auto& pool = Pool();
  std::lock_guard lock(pool.mutex);
  // Charged first, so that an injected failure returns before any memory is taken; a real failure
  // further down takes the charge back.
  if (!ChargeLocked(pool, tag, bytes)) return nullptr;
  Allocation allocation{tag, bytes, -1, 0};
  void* memory = nullptr;
  if ((flags & POOL_FLAG_USER_SHAREABLE) != 0) {
    memory = MapShareable(bytes, &allocation.fd, &allocation.mappedSize);
  } else {
    // A 0-byte request still gets a distinct address to serve as its key in live. Only this branch
    // writes the fresh pattern; memfd pages start out zeroed.
    memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (memory != nullptr) std::memset(memory, kFreshPattern, bytes);
  }
  if (memory == nullptr) {
    DischargeLocked(pool, tag, bytes);
    return nullptr;
  }
  pool.live.emplace(memory, allocation);
  return memory;
}

void PoolFree(void* memory, ULONG tag) {
  if (memory == nullptr) Fail("PoolFree of a null pointer (tag '%s')", TagName(tag).c_str());
  auto& pool = Pool();
  // Nonzero only for a shareable block, whose mappedSize is at least one page.
  std::size_t shared = 0;
  {
    std::lock_guard lock(pool.mutex);
    auto found = pool.live.find(memory);
    if (found != pool.live.end() && found->second.fd >= 0) shared = found->second.mappedSize;
  }
  // Runs without the pool mutex, which is why the block is looked up again below instead of
  // reusing the first iterator.
  if (shared != 0) CheckNotUserMapped(memory, shared, "pool memory freed");
  std::lock_guard lock(pool.mutex);
  auto found = pool.live.find(memory);
  if (found == pool.live.end()) Fail("PoolFree of %p, which is no live pool allocation", memory);
  // Copied, because the erase below destroys the map's entry while its size, descriptor and
  // mapping length are still needed.
  const Allocation allocation = found->second;
  if (allocation.tag != tag) {
    Fail("PoolFree with tag '%s' of an allocation tagged '%s'", TagName(tag).c_str(),
         TagName(allocation.tag).c_str());
  }
  pool.live.erase(found);
  DischargeLocked(pool, tag, allocation.size);
  if (allocation.fd >= 0) {
    UnmapShareable(memory, allocation);
  } else {
    std::free(memory);
  }
}

// The caller passes no tag, so the recorded one is looked up and PoolFree's tag comparison then
// matches. Length and flags are ignored. The lock is dropped before PoolFree, which takes the same
// non-recursive mutex.
void NdisFreeMemory(void* virtualAddress, ULONG, ULONG) {
  ULONG tag = 0;
  {
    auto& pool = Pool();
    std::lock_guard lock(pool.mutex);
    auto found = pool.live.find(virtualAddress);
    if (found == pool.live.end()) Fail("NdisFreeMemory of %p, which is no live allocation", virtualAddress);
    tag = found->second.tag;
  }
  PoolFree(virtualAddress, tag);
}

}  // namespace kplat

namespace kplat::model {

// Includes amounts counted through Charge as well as live pool blocks.
std::size_t LiveAllocations(ULONG tag) {
  auto& pool = detail::Pool();
  std::lock_guard lock(pool.mutex);
  auto found = pool.perTag.find(tag);
  return found == pool.perTag.end() ? 0 : found->second.count;
}

// Arms a single failure: nth 1 hits the next allocation with this tag, and 0 is treated as 1. A
// second call for the same tag replaces the countdown.
void FailAllocation(ULONG tag, unsigned nth) {
  auto& pool = detail::Pool();
  std::lock_guard lock(pool.mutex);
  pool.failAfter[tag] = nth == 0 ? 1 : nth;
}

}  // namespace kplat::model
