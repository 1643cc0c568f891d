#pragma once
// Entering and removing receive streams as SAP announcements and deletions
// arrive, at passive level in the SAP work item.

#include <cstdint>

#include "SdpStreamInfo.h"

namespace wendrix {

struct BindingContext;

// Who sent a SAP message: its originating source (host order) and message
// identifier hash, which together identify an announcement (RFC 2974).
struct SapSender {
  std::uint32_t Origin;
  std::uint16_t MessageIdHash;
};

// Whether the announced group is one of the binding's receive groups,
// McastBase + 20 + k with k below the output stream count.
bool IsExpectedRxGroup(const BindingContext* binding, const SdpStreamInfo& info);

// Enters or refreshes the stream; true when the slot took the session name.
// An announcement of another origin does not reshape a stream whose sender is
// alive. A stream entered afresh, or by a new announcement (another origin or
// message identifier hash), takes the next sender that is placed.
// Called with the binding's data-path and stream-table locks held.
bool ApplyRxStream(BindingContext* binding, const SdpStreamInfo& info, const SapSender& sender);

// Frees the slot of the announced group when `origin` announced it; true when
// one was freed. Called with the same locks held.
bool RemoveRxStream(BindingContext* binding, const SdpStreamInfo& info, std::uint32_t origin);

// Frees every slot whose stream runs at another rate than `sampleRate`: its
// packets would fill only part of a packet time at the new rate, and its own
// announcements are refused now, so nothing would refresh or remove it.
// Called with the same locks held.
void RemoveRxStreamsOfOtherRates(BindingContext* binding, std::uint32_t sampleRate);

// Runs the parsed announcement (SAP flags 0x20) or deletion (0x24) against
// the binding's table under its locks, and releases the parsed session name
// unless a slot took it.
void ApplySapMessage(BindingContext* binding, std::uint8_t sapFlags, const SapSender& sender,
                     const char* text);

}  // namespace wendrix
