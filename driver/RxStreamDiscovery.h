#pragma once
// Entering and removing receive streams as SAP announcements and deletions
// arrive, at passive level in the SAP work item.

#include <cstdint>

#include "SdpStreamInfo.h"

namespace wendrix {

struct BindingContext;

// Whether the announced group is one of the binding's receive groups,
// McastBase + 20 + k with k below the output stream count.
bool IsExpectedRxGroup(const BindingContext* binding, const SdpStreamInfo& info);

// Enters or refreshes the stream; true when the slot took the session name.
// Called with the binding's data-path and stream-table locks held.
bool ApplyRxStream(BindingContext* binding, const SdpStreamInfo& info);

// Frees the first slot of the announced group; true when one was freed.
// Called with the same locks held.
bool RemoveRxStream(BindingContext* binding, const SdpStreamInfo& info);

// Frees every slot whose stream runs at another rate than `sampleRate`: its
// packets would fill only part of a packet time at the new rate, and its own
// announcements are refused now, so nothing would refresh or remove it.
// Called with the same locks held.
void RemoveRxStreamsOfOtherRates(BindingContext* binding, std::uint32_t sampleRate);

// Runs the parsed announcement (SAP flags 0x20) or deletion (0x24) against
// the binding's table under its locks, and releases the parsed session name
// unless a slot took it.
void ApplySapMessage(BindingContext* binding, std::uint8_t sapFlags, const char* text);

}  // namespace wendrix
