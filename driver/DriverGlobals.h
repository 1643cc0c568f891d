#pragma once
// Driver-wide state.

#include "ListEntry.h"
#include "kplat/Kernel.h"

namespace wendrix {

// The two values that the packet configuration of any binding sets for all of
// them. Every binding's data path reads them, so they travel as one 64-bit
// word: a reader sees the old pair or the new one, never a mix of the two or a
// value in between.
struct DriverStreamValues {
  kplat::LONG TxStreamCount;
  kplat::ULONG SamplesPerPacket;  // 24 or 48; 0 before the first 48000 or 96000 Hz configuration
};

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
  volatile kplat::LONG64 StreamValues;        // DriverStreamValues: count low, samples high
};

extern DriverGlobals Globals;

inline DriverStreamValues ReadStreamValues() {
  const auto packed = static_cast<kplat::ULONG64>(kplat::ReadNoFence64(&Globals.StreamValues));
  return DriverStreamValues{static_cast<kplat::LONG>(static_cast<kplat::ULONG>(packed)),
                            static_cast<kplat::ULONG>(packed >> 32)};
}

inline void WriteStreamValues(const DriverStreamValues& values) {
  const kplat::ULONG64 packed =
      (kplat::ULONG64{values.SamplesPerPacket} << 32) | static_cast<kplat::ULONG>(values.TxStreamCount);
  kplat::InterlockedExchange64(&Globals.StreamValues, static_cast<kplat::LONG64>(packed));
}

inline kplat::ULONG ReadSamplesPerPacket() { return ReadStreamValues().SamplesPerPacket; }
inline kplat::LONG ReadTxStreamCount() { return ReadStreamValues().TxStreamCount; }

}  // namespace wendrix
