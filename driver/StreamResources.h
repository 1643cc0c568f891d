#pragma once
// Preparation, clearing and release of a binding's streaming state: both
// rings, the transmit packets, the receive event and the stream positions.
// All run at PASSIVE_LEVEL.

#include "BindingContext.h"

namespace wendrix {

constexpr kplat::ULONG RX_RING_TAG = kplat::PoolTag("LGxR");
constexpr kplat::ULONG SESSION_NAME_TAG = kplat::PoolTag("NAHC");

// New rings sized from the binding's configuration and the driver-wide
// samples per packet, new transmit packets, stream positions 0. False for a
// null binding or when the receive ring cannot be made; a binding without a
// send ring still gets true.
bool AllocateStreamResources(BindingContext* binding);

// Drops the receive event, undoes every user mapping of both rings in the
// process that made it, frees the receive ring, lets go of the transmit
// packets and the send ring (freed once no packet in flight reads them) and
// frees the session names. False only for a null binding.
bool FreeStreamResources(BindingContext* binding);

// Clears the remembered multicast-enable byte and the aux flag.
bool ResetStreamFlags(BindingContext* binding);

// Zeroes both rings with their headers, every stream's sequence state and
// position and the transmit position (groups, names and formats stay). The
// rings are zeroed outside the data-path lock; frames that arrive meanwhile
// are not placed and run no transmit clock.
bool ResetRings(BindingContext* binding);

}  // namespace wendrix
