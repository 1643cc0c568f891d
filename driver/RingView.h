#pragma once
// A ring as the data path addresses it: the memory that starts with the
// RingHeader and the slot size and count that the driver itself recorded at
// allocation (never the copies in the header, which user code can write).

#include <cstdint>

#include "WendrixConstants.h"

namespace wendrix {

struct RingView {
  std::uint8_t* Memory;
  std::uint32_t SlotSize;
  std::uint32_t SlotCount;
};

// Byte `offset` of ring slot `slotIndex`; the caller has checked that the
// offset lies inside the slot and the index below the slot count.
inline std::uint8_t* RingSlotBytes(const RingView& ring, std::uint32_t slotIndex, std::uint64_t offset) {
  return ring.Memory + RING_HEADER_SIZE + static_cast<std::uint64_t>(slotIndex) * ring.SlotSize + offset;
}

}  // namespace wendrix
