#pragma once
// Internal interfaces between the parts of the model.

#include <cstdint>
#include <mutex>

#include "kplat/model/Session.h"

namespace kplat::model::detail {

struct GlobalState {
  std::mutex mutex;
  ULONG timerResolution = 0;
  Options options;
  bool active = false;
};
GlobalState& Global();

// Pool: counts model objects (MDLs, lists, work items) under tags too.
// Charge returns false when an injected failure hits this allocation.
bool Charge(ULONG tag, std::size_t bytes);
void Discharge(ULONG tag, std::size_t bytes);
struct SharedRegion {
  int fd;
  char* base;
  std::size_t size;
};
// The shareable allocation that holds [address, address + length), if any.
bool FindShared(const void* address, std::size_t length, SharedRegion* region);
void CheckPoolAtTeardown();
void ResetPool();

// Clock and waits.
void ResetClock(ClockMode mode);
void NotifyWaiters();

// Work items.
void StartWork(WorkMode mode, unsigned threads);
void StopWork();

// MDLs.
void CheckMdlUse(const MDL* mdl, const char* what);
// Fails when a user mapping of [base, base + length) is still in place.
void CheckNotUserMapped(const void* base, std::size_t length, const char* what);
MDL* ModelMdl(void* address, ULONG length);  // built, not charged to the driver
// Points a model MDL at other memory within its pages, built; no allocation.
void RedescribeModelMdl(MDL* mdl, void* address, ULONG length);
void FreeModelMdl(MDL* mdl);
void ResetMdls();

// NET_BUFFER_LISTs.
bool IsDriverNbl(NET_BUFFER_LIST* nbl);
void SetNblInNdis(NET_BUFFER_LIST* nbl, bool inNdis);
void ResetNbls();

// NDIS.
void CheckNdisAtTeardown();
void ResetNdis();

// Processes and objects.
void CheckObjectsAtTeardown();
void ResetProcesses();

// Framework and user side.
void CheckWdfAtTeardown();
void ResetWdf();

}  // namespace kplat::model::detail
