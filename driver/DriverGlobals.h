#pragma once
// Driver-wide state. The two stream values are set by the packet
// configuration of any binding and read by every binding's data path, so they
// are read and written as single interlocked values.

#include "ListEntry.h"
#include "kplat/Kernel.h"

namespace wendrix {

struct DriverGlobals {
  kplat::PDRIVER_OBJECT DriverObject;
  kplat::NDIS_HANDLE ProtocolHandle;  // NULL when not registered
  volatile kplat::LONG OidRequestCounter;
  ListEntry Bindings;                    // from bind until shutdown, in bind order
  ListEntry LiveBindings;                // every BindingContext until its last reference
  kplat::KSPIN_LOCK BindingListLock;     // both lists and the files' binding pointers
  kplat::NDIS_EVENT BindsCompleteEvent;  // set by the binds-complete notice, never reset
  kplat::WDFDEVICE ControlDevice;
  kplat::PDEVICE_OBJECT ControlDeviceObject;  // its WDM device object: owner of the SAP work items
  volatile kplat::LONG TxStreamCount;
  volatile kplat::LONG SamplesPerPacket;  // 24 or 48; 0 before the first 48000 or 96000 Hz configuration
};

extern DriverGlobals Globals;

inline kplat::ULONG ReadSamplesPerPacket() {
  return static_cast<kplat::ULONG>(kplat::InterlockedCompareExchange(&Globals.SamplesPerPacket, 0, 0));
}

inline kplat::LONG ReadTxStreamCount() {
  return kplat::InterlockedCompareExchange(&Globals.TxStreamCount, 0, 0);
}

}  // namespace wendrix
