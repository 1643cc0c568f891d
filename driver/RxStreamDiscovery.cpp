/*
 * Keeps a binding's receive-stream table in step with SAP messages. SapWorkItem passes a queued
 * record to ApplySapMessage, which parses the text before it takes the locks and then enters,
 * refreshes or frees a slot under them. The group address decides the slot, so repeated
 * announcements of one group meet in the same place. A parsed session name has one owner at a
 * time: the slot if ApplyRxStream returns true, otherwise ApplySapMessage, which frees it.
 */
#include "RxStreamDiscovery.h"

#include "BindingContext.h"
#include "DriverGlobals.h"
#include "RxGroupPlan.h"
#include "RxStreamRules.h"
#include "SapHandOff.h"
#include "WendrixConstants.h"

namespace wendrix {
namespace {

// Reads the bytes in memory order, so the result does not depend on the machine: bytes 239, 1, 2,
// 3 give 0xEF010203.
std::uint32_t HostOrder(std::uint32_t networkOrder) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(&networkOrder);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// The plan keeps a pointer to `destinations`, so the caller's array must have MAX_TX_STREAMS
// entries and outlive the plan.
RxGroupPlan PlanOf(const BindingContext* binding, std::uint32_t* destinations) {
  for (std::uint32_t k = 0; k < MAX_TX_STREAMS; ++k) destinations[k] = binding->TxStreams[k].Destination;
  const DriverStreamValues values = ReadStreamValues();
  return RxGroupPlan{binding->Config.SampleRate,
                     values.SamplesPerPacket,
                     HostOrder(binding->Config.MulticastBase),
                     values.TxStreamCount,
                     destinations,
                     MAX_TX_STREAMS};
}

SdpFields FieldsOf(const SdpStreamInfo& info) {
  SdpFields fields{};
  fields.PayloadType = info.PayloadType;
  fields.RtpmapFound = info.RtpmapFound;
  fields.SampleRate = info.SampleRate;
  fields.Channels = info.Channels;
  fields.PacketTimeUs = info.PacketTimeUs;
  fields.ConnectionAddress = info.ConnectionAddress;
  return fields;
}

// A GroupAddress of 0 marks the slot as free. Position, sequence and sender latch may stay,
// because the next stream entered here differs in group and ApplyRxStream then resets them.
void FreeRxSlot(RxStreamSlot& slot) {
  slot.PayloadType = 0;
  slot.SampleRate = 0;
  slot.Channels = 0;
  slot.PacketTimeUs = 0;
  slot.SamplesPerPacket = 0;
  slot.GroupAddress = 0;
  slot.StallCount = 0;
  FreeSessionName(slot.SessionName);
  slot.SessionName = nullptr;
}

}  // namespace

bool IsExpectedRxGroup(const BindingContext* binding, const SdpStreamInfo& info) {
  std::uint32_t destinations[MAX_TX_STREAMS];
  return IsReceiveGroup(PlanOf(binding, destinations), info.ConnectionAddress);
}

bool ApplyRxStream(BindingContext* binding, const SdpStreamInfo& info, const SapSender& sender) {
  if (binding == nullptr) return false;
  std::uint32_t destinations[MAX_TX_STREAMS];
  // With the receive groups starting at base + 20, group base + 23 belongs to slot 3. A refused
  // announcement gives -1 and changes nothing.
  const std::int32_t k = RxSlotForAnnouncement(PlanOf(binding, destinations), FieldsOf(info));
  if (k < 0) return false;
  RxStreamSlot& slot = binding->RxStreams[k];
  const bool entered = slot.GroupAddress == info.ConnectionAddress;
  const bool sameOrigin = slot.AnnouncerOrigin == sender.Origin;
  // Returns before the first write to the slot, so the running stream keeps its format and name.
  if (entered && !sameOrigin && SenderAlive(slot, kplat::KeQueryInterruptTime())) return false;
  slot.Channels = info.Channels;
  slot.PayloadType = info.PayloadType;
  slot.SampleRate = info.SampleRate;
  slot.PacketTimeUs = info.PacketTimeUs;
  slot.SamplesPerPacket = SamplesPerPacketOf(info.SampleRate, info.PacketTimeUs);
  // A refresh brings a newly parsed name too, so the old one is freed each time before the pointer
  // is replaced.
  FreeSessionName(slot.SessionName);
  slot.SessionName = info.SessionName;
  if (!entered) {
    // A new stream (or another group after a change of base): its next packet places it afresh.
    slot.GroupAddress = info.ConnectionAddress;
    slot.LastSequence = 0;
    slot.StallCount = 0;
    slot.RingIndex = 0;
    slot.Position = 0;
    slot.SenderLatched = 0;
  } else if (!sameOrigin || slot.AnnouncerHash != sender.MessageIdHash) {
    // A new announcement: a device that restarted is taken at once, not after its old sender's silence.
    slot.SenderLatched = 0;
  }
  slot.AnnouncerOrigin = sender.Origin;
  slot.AnnouncerHash = sender.MessageIdHash;
  return true;
}

bool RemoveRxStream(BindingContext* binding, const SdpStreamInfo& info, std::uint32_t origin) {
  for (RxStreamSlot& slot : binding->RxStreams) {
    if (slot.GroupAddress != info.ConnectionAddress) continue;
    // Only the origin that last entered or refreshed the stream can delete it.
    if (slot.AnnouncerOrigin != origin) return false;
    FreeRxSlot(slot);
    return true;
  }
  return false;
}

void RemoveRxStreamsOfOtherRates(BindingContext* binding, std::uint32_t sampleRate) {
  for (RxStreamSlot& slot : binding->RxStreams) {
    if (slot.GroupAddress != 0 && static_cast<std::uint32_t>(slot.SampleRate) != sampleRate) FreeRxSlot(slot);
  }
}

void ApplySapMessage(BindingContext* binding, std::uint8_t sapFlags, const SapSender& sender,
                     const char* text) {
  const SdpStreamInfo info = ParseSdp(text);
  bool slotTookName = false;
  // The data-path lock keeps the receive path from seeing a half-written slot.
  const LockHold path = AcquireLock(&binding->DataPathLock, false);
  // Taken second and released first. The data-path lock has already raised the IRQL, hence the
  // `true`.
  const LockHold table = AcquireLock(&binding->StreamTableLock, true);
  if (sapFlags == SAP_FLAGS_ANNOUNCE) {
    slotTookName = ApplyRxStream(binding, info, sender);
  } else if (sapFlags == SAP_FLAGS_DELETE) {
    RemoveRxStream(binding, info, sender.Origin);
  }
  ReleaseLock(table);
  ReleaseLock(path);
  // Covers refused announcements, deletions and other flag values, none of which leave the name in
  // a slot.
  if (!slotTookName) FreeSessionName(info.SessionName);
}

void SapWorkItem(kplat::PDEVICE_OBJECT, void* context) {
  auto* record = static_cast<SapWorkItemRecord*>(context);
  ApplySapMessage(record->Binding, record->SapFlags, record->Sender, record->Text);
  // Released last, because the sender and text are read from the record until ApplySapMessage
  // returns.
  ReleaseSapWorkItemRecord(record);
}

}  // namespace wendrix
