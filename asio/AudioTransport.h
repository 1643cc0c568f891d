#pragma once
// What the audio thread needs of the kernel transport driver, named as the
// control-device access layer (TransportDevice) names its calls: the process's
// TransportDevice implements it, and tests put a fake with in-memory rings in
// its place.

#include <cstdint>

#include "WendrixRecords.h"
#include "platform/Handle.h"
#include "platform/SyncObjects.h"

// A ring as the mapping reply described it: its header in this process and the
// geometry the kernel reported (RingMapping's MappedSize, SlotSize, SlotCount).
struct MappedRing {
  wendrix::RingHeader* header = nullptr;
  std::uint32_t mappedSize = 0;
  std::uint32_t slotSize = 0;
  std::uint32_t slotCount = 0;
};

class AudioTransport {
 public:
  virtual ~AudioTransport() = default;

  // The binding's transmit-enable byte; 0 also when the request fails.
  virtual std::uint8_t GetTxEnable() = 0;
  virtual bool SetAuxFlag(std::uint8_t value) = 0;

  // The receive event: an unnamed auto-reset event that the driver accepts
  // (NO_HANDLE when it cannot be made), waited on and closed only through these.
  virtual platform::Handle CreateRxEvent() = 0;
  virtual platform::WaitStatus WaitRxEvent(platform::Handle event, std::uint32_t timeoutMs) = 0;
  virtual void CloseRxEvent(platform::Handle event) = 0;
  virtual bool RegisterRxEvent(platform::Handle event) = 0;

  // True when the request succeeded with mapping status 0 and a non-zero
  // address; ring then describes the mapping, else it is left as it was.
  virtual bool MapRxRing(MappedRing& ring) = 0;
  virtual bool MapTxRing(MappedRing& ring) = 0;

  // The shared running flag: the audio thread runs while it is set.
  virtual bool IsRunning() = 0;

  // Refreshes the stream table from the kernel; the table is all zeros when it fails.
  virtual bool ReadStreamStatus() = 0;
  // The table ReadStreamStatus fills; null while it does not exist.
  virtual const wendrix::StreamStatus* StreamStatusTable() = 0;
};
