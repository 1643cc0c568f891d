#include "AsioTavrelTransport.h"

#include <chrono>
#include <thread>

#include "platform/DeviceClient.h"

namespace {

using MapCall = bool (TransportDevice::*)(wendrix::RingHeader*&, std::uint32_t&, std::uint32_t&);

bool MapRing(TransportDevice& device, MapCall map, MappedRing& ring) {
  wendrix::RingHeader* header = nullptr;
  std::uint32_t slotSize = 0;
  std::uint32_t slotCount = 0;
  if (!(device.*map)(header, slotSize, slotCount)) return false;
  ring.header = header;
  ring.slotSize = slotSize;
  ring.slotCount = slotCount;
  ring.mappedSize = slotSize * slotCount + wendrix::RING_HEADER_SIZE;
  return true;
}

}  // namespace

platform::Handle TransportDeviceAccess::CreateRxEvent() { return platform::CreateReceiveEvent(); }

// A receive event whose device went away is never set again: the loss is
// recorded for the watcher, and the wait is served out as a time-out so the
// audio thread keeps its pace until the host stops it.
platform::WaitStatus TransportDeviceAccess::WaitRxEvent(platform::Handle event, std::uint32_t timeoutMs) {
  const platform::WaitStatus status = platform::WaitReceiveEvent(event, timeoutMs);
  if (status != platform::WaitStatus::DeviceGone) return status;
  device_.MarkDeviceLost();
  std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
  return platform::WaitStatus::TimedOut;
}

void TransportDeviceAccess::CloseRxEvent(platform::Handle event) { platform::CloseReceiveEvent(event); }

bool TransportDeviceAccess::MapRxRing(MappedRing& ring) {
  return MapRing(device_, &TransportDevice::MapRxRing, ring);
}

bool TransportDeviceAccess::MapTxRing(MappedRing& ring) {
  return MapRing(device_, &TransportDevice::MapTxRing, ring);
}

const wendrix::StreamStatus* TransportDeviceAccess::StreamStatusTable() {
  const ::StreamStatusTable* table = device_.StreamStatus();
  return table != nullptr ? &table->Status : nullptr;
}
