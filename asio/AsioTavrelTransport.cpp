#include "AsioTavrelTransport.h"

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

platform::WaitStatus TransportDeviceAccess::WaitRxEvent(platform::Handle event, std::uint32_t timeoutMs) {
  return platform::WaitReceiveEvent(event, timeoutMs);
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
