// NET_BUFFER_LIST pools and lists of the driver, and who owns each list.

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Fail.h"
#include "Model.h"

namespace kplat::model::detail {
namespace {

// parameters is a copy, so the caller's structure need not outlive the allocation call. liveLists
// changes under the registry mutex and must be zero before the pool can be freed.
struct NblPool {
  NET_BUFFER_LIST_POOL_PARAMETERS parameters;
  std::size_t liveLists = 0;
};

// One heap block holds the list, its single net buffer and the context bytes. nbl points into the
// other two, so a block must not be copied or moved once it is set up.
struct NblBlock {
  NET_BUFFER_LIST nbl;
  NET_BUFFER nb;
  std::vector<unsigned char> context;
  NblPool* pool;
  bool inNdis = false;
};

// Handles are checked by membership here before they are read through, so a stale or foreign
// pointer leads to a message, not to a stray access. lists maps the address of each block's nbl
// back to the block.
struct NblRegistry {
  std::mutex mutex;
  std::unordered_set<NblPool*> pools;
  std::unordered_map<NET_BUFFER_LIST*, NblBlock*> lists;
};

NblRegistry& Nbls() {
  static NblRegistry registry;
  return registry;
}

// The caller holds registry.mutex. Returns nullptr for a list that did not come from the driver's
// pools.
NblBlock* FindLocked(NblRegistry& registry, NET_BUFFER_LIST* nbl) {
  auto found = registry.lists.find(nbl);
  return found == registry.lists.end() ? nullptr : found->second;
}

}  // namespace

bool IsDriverNbl(NET_BUFFER_LIST* nbl) {
  auto& registry = Nbls();
  std::lock_guard lock(registry.mutex);
  return FindLocked(registry, nbl) != nullptr;
}

// Records who owns the list: true while NDIS has it, false once it is back with the driver.
// Setting true twice aborts, and NdisFreeNetBufferList refuses a list while the flag is set.
void SetNblInNdis(NET_BUFFER_LIST* nbl, bool inNdis) {
  auto& registry = Nbls();
  std::lock_guard lock(registry.mutex);
  NblBlock* block = FindLocked(registry, nbl);
  if (block == nullptr) Fail("%p is no net buffer list of the driver", static_cast<void*>(nbl));
  if (inNdis && block->inNdis)
    Fail("net buffer list %p sent again while NDIS still owns it", static_cast<void*>(nbl));
  block->inNdis = inNdis;
}

// Drops the remaining lists and pools without the ownership and live-list checks of the normal
// free functions, and without discharging their tags.
void ResetNbls() {
  auto& registry = Nbls();
  std::lock_guard lock(registry.mutex);
  for (auto& [nbl, block] : registry.lists) delete block;
  for (NblPool* pool : registry.pools) delete pool;
  registry.lists.clear();
  registry.pools.clear();
}

}  // namespace kplat::model::detail

namespace kplat {

using namespace model::detail;

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE, const NET_BUFFER_LIST_POOL_PARAMETERS* parameters) {
  if (parameters->PoolTag == 0) Fail("net buffer list pool without a pool tag");
  if (!Charge(parameters->PoolTag, sizeof(NblPool))) return nullptr;
  auto* pool = new NblPool{*parameters};
  auto& registry = Nbls();
  std::lock_guard lock(registry.mutex);
  registry.pools.insert(pool);
  return pool;
}

void NdisFreeNetBufferListPool(NDIS_HANDLE poolHandle) {
  auto* pool = static_cast<NblPool*>(poolHandle);
  ULONG tag = 0;
  {
    auto& registry = Nbls();
    std::lock_guard lock(registry.mutex);
    // Erasing doubles as the check that the handle is a pool. It compares the pointer value, so
    // pool is not read until it is known to be valid.
    if (registry.pools.erase(pool) == 0)
      Fail("NdisFreeNetBufferListPool of %p, which is no pool", poolHandle);
    if (pool->liveLists != 0)
      Fail("freeing a net buffer list pool whose lists are in use (%zu live)", pool->liveLists);
    // Copied out because the pool is deleted before its tag is discharged.
    tag = pool->parameters.PoolTag;
  }
  delete pool;
  Discharge(tag, sizeof(NblPool));
}

NET_BUFFER_LIST* NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE poolHandle, USHORT contextSize,
                                                       USHORT contextBackFill, MDL* mdlChain,
                                                       ULONG dataOffset, SIZE_T dataLength) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fail("NdisAllocateNetBufferAndNetBufferList above DISPATCH_LEVEL");
  auto* pool = static_cast<NblPool*>(poolHandle);
  ULONG tag = 0;
  {
    auto& registry = Nbls();
    std::lock_guard lock(registry.mutex);
    if (registry.pools.count(pool) == 0)
      Fail("NdisAllocateNetBufferAndNetBufferList from %p, which is no pool", poolHandle);
    if (!pool->parameters.fAllocateNetBuffer) Fail("net buffers from a pool made without them");
    tag = pool->parameters.PoolTag;
  }
  if (contextBackFill > contextSize) Fail("context back-fill larger than the context");
  // The charge covers the block alone, not the context bytes in the vector, and
  // NdisFreeNetBufferList discharges the same size. A refused charge returns nullptr before
  // liveLists is touched.
  if (!Charge(tag, sizeof(NblBlock))) return nullptr;
  auto* block = new NblBlock{};
  block->pool = pool;
  block->context.assign(contextSize, 0);
  block->nb.MdlChain = mdlChain;
  block->nb.DataOffset = dataOffset;
  block->nb.DataLength = static_cast<ULONG>(dataLength);
  MDL* current = mdlChain;
  ULONG offset = dataOffset;
  // Finds the MDL in which the data starts. With MDLs of 1000 and 2000 bytes, offset 1500 ends in
  // the second at 500, and offset 1000 in the second at 0. The walk stops at the last MDL even if
  // the offset lies beyond it, and an empty chain leaves CurrentMdl null with the offset
  // unchanged. DataOffset keeps the full value.
  while (current != nullptr && offset >= current->ByteCount && current->Next != nullptr) {
    offset -= current->ByteCount;
    current = current->Next;
  }
  block->nb.CurrentMdl = current;
  block->nb.CurrentMdlOffset = offset;
  block->nbl.FirstNetBuffer = &block->nb;
  // Points into the vector's storage, which stays put as long as the vector is not resized. A
  // context of size 0 is reported as nullptr.
  block->nbl.ContextData = contextSize != 0 ? block->context.data() : nullptr;
  block->nbl.ContextSize = contextSize;
  block->nbl.PoolHandle = pool;
  auto& registry = Nbls();
  std::lock_guard lock(registry.mutex);
  registry.lists.emplace(&block->nbl, block);
  ++pool->liveLists;
  return &block->nbl;
}

void NdisFreeNetBufferList(NET_BUFFER_LIST* nbl) {
  NblBlock* block = nullptr;
  {
    auto& registry = Nbls();
    std::lock_guard lock(registry.mutex);
    block = FindLocked(registry, nbl);
    if (block == nullptr)
      Fail("NdisFreeNetBufferList of %p, which is no list of the driver", static_cast<void*>(nbl));
    // A list that was sent has to be marked as returned through SetNblInNdis before the driver may
    // free it.
    if (block->inNdis) Fail("net buffer list %p freed while NDIS still owns it", static_cast<void*>(nbl));
    registry.lists.erase(nbl);
    // Lowered under the same lock as the erase, so the pool's count and the map of lists agree for
    // whoever takes the lock next.
    --block->pool->liveLists;
  }
  const ULONG tag = block->pool->parameters.PoolTag;
  delete block;
  Discharge(tag, sizeof(NblBlock));
}

}  // namespace kplat
