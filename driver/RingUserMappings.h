#pragma once
// User mappings of the rings. Each process that asks gets its own mapping of
// the same ring memory, so no process is ever handed an address that is valid
// only in another one; each mapping is undone in the process that made it.
// All run at PASSIVE_LEVEL, outside every spin lock.

#include "BindingContext.h"
#include "WendrixRecords.h"

namespace wendrix {

enum class RingKind { Receive, Send };

// Fills `mapping` (zeroed first) with the calling process's mapping of the
// ring, made now or by its earlier request. Mapping the send ring first sets
// the transmit position and both of its header positions to 0, so that the
// send sequence restarts. Status STATUS_UNSUCCESSFUL without a binding or
// ring, STATUS_INSUFFICIENT_RESOURCES when no descriptor or mapping entry is
// left, or the failure of the mapping itself.
void MapRing(BindingContext* binding, RingKind kind, RingMapping* mapping);

// Undoes the mappings that `process` holds of both rings (at its exit).
void UnmapRingsOfProcess(BindingContext* binding, kplat::PEPROCESS process);

// Undoes one mapping in its process and clears the entry.
void UndoUserMapping(RingUserMapping* mapping);

}  // namespace wendrix
