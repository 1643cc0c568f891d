/*
 * Reacts to what NDIS reports about an adapter once it is bound. Power, pause and restart events
 * change the binding's power or run state, and a power-down or pause holds the event until
 * PendingOps reads zero. A status indication first completes one parked user request through
 * DeliverStatusToUser, then updates the reset and link bits in Flags. Both steps take the
 * binding's Lock separately, the same lock that guards PendingOps and the StatusQueue pointer. The
 * PnP paths may sleep, while the status paths also run at DISPATCH_LEVEL.
 */
#include "BindingEvents.h"

#include "BindingContext.h"
#include "DataPathControl.h"
#include "DriverGlobals.h"
#include "WendrixConstants.h"
#include "WendrixRecords.h"

namespace wendrix {
namespace {

constexpr kplat::ULONG kDrainPollMicroseconds = 1000 * 1000;

// Status indications arrive at up to DISPATCH_LEVEL.
bool AtDispatchLevel() { return kplat::KeGetCurrentIrql() >= kplat::DISPATCH_LEVEL; }

// Passing false tells AcquireLock that the caller is not yet at DISPATCH_LEVEL, which holds here
// because WaitUntilIdle sleeps between reads.
kplat::LONG PendingOpsOf(BindingContext* binding) {
  const LockHold hold = AcquireLock(&binding->Lock, false);
  const kplat::LONG pending = binding->PendingOps;
  ReleaseLock(hold);
  return pending;
}

// Polls once a second, without limit, until no operation is in flight.
void WaitUntilIdle(BindingContext* binding) {
  while (PendingOpsOf(binding) != 0) kplat::NdisMSleep(kDrainPollMicroseconds);
}

void SetPower(BindingContext* binding, const kplat::NET_PNP_EVENT& event) {
  // A missing or short buffer carries no whole state value, so the power state and the event stay
  // as they were.
  if (event.Buffer == nullptr || event.BufferLength < sizeof(kplat::ULONG)) return;
  const kplat::ULONG state = *static_cast<const kplat::ULONG*>(event.Buffer);
  // The state is published before the event changes, so a thread woken by PoweredUpEvent reads the
  // new value.
  kplat::InterlockedExchange(&binding->PowerState, static_cast<kplat::LONG>(state));
  // NDIS numbers its device states upwards from unspecified (0) and D0 (1), so 0 and 1 count as
  // powered and D3, which is 4, goes on to the reset and the drain.
  if (state <= kplat::NdisDeviceStateD0) {
    kplat::NdisSetEvent(&binding->PoweredUpEvent);
    return;
  }
  kplat::NdisResetEvent(&binding->PoweredUpEvent);
  WaitUntilIdle(binding);
}

void Pause(BindingContext* binding) {
  // PAUSING is set before the wait and PAUSED after it, so PAUSED means that the count of
  // operations has been seen at zero.
  SetAdapterRunState(binding, RUN_STATE_PAUSING);
  WaitUntilIdle(binding);
  SetAdapterRunState(binding, RUN_STATE_PAUSED);
}

void UpdateLinkFlags(BindingContext* binding, const kplat::NDIS_STATUS_INDICATION& indication) {
  const kplat::NDIS_STATUS code = indication.StatusCode;
  if (code != NDIS_STATUS_RESET_START && code != NDIS_STATUS_RESET_END && code != NDIS_STATUS_LINK_STATE)
    return;
  // A link state is read only when the indication carries a whole one.
  const bool linkState = code == NDIS_STATUS_LINK_STATE && indication.StatusBuffer != nullptr &&
                         indication.StatusBufferSize >= sizeof(kplat::NDIS_LINK_STATE);
  const LockHold hold = AcquireLock(&binding->Lock, AtDispatchLevel());
  if (code == NDIS_STATUS_RESET_START) binding->Flags |= BINDING_FLAG_RESETTING;
  if (code == NDIS_STATUS_RESET_END) binding->Flags &= ~BINDING_FLAG_RESETTING;
  if (linkState) {
    const auto* link = static_cast<const kplat::NDIS_LINK_STATE*>(indication.StatusBuffer);
    // A media state other than connected, including unknown, counts as link down.
    if (link->MediaConnectState == kplat::MediaConnectStateConnected) {
      binding->Flags &= ~BINDING_FLAG_LINK_DOWN;
    } else {
      binding->Flags |= BINDING_FLAG_LINK_DOWN;
    }
  }
  ReleaseLock(hold);
}

}  // namespace

kplat::NDIS_STATUS OnNetPnPEvent(kplat::NDIS_HANDLE protocolBindingContext,
                                 kplat::NET_PNP_EVENT_NOTIFICATION* netPnPEvent) {
  auto* binding = static_cast<BindingContext*>(protocolBindingContext);
  const kplat::NET_PNP_EVENT& event = netPnPEvent->NetPnPEvent;
  switch (event.NetEvent) {
    case kplat::NetEventBindsComplete:
      // This event concerns the whole protocol and not one adapter, so it is handled without
      // looking at the binding.
      kplat::NdisSetEvent(&Globals.BindsCompleteEvent);
      return NDIS_STATUS_SUCCESS;
    case kplat::NetEventSetPower:
      if (binding != nullptr) SetPower(binding, event);
      return NDIS_STATUS_SUCCESS;
    case kplat::NetEventPause:
      if (binding != nullptr) Pause(binding);
      return NDIS_STATUS_SUCCESS;
    case kplat::NetEventRestart:
      if (binding != nullptr && event.Buffer != nullptr) SetAdapterRunState(binding, RUN_STATE_RUNNING);
      return NDIS_STATUS_SUCCESS;
    case kplat::NetEventQueryPower:
    case kplat::NetEventQueryRemoveDevice:
    case kplat::NetEventCancelRemoveDevice:
    case kplat::NetEventReconfigure:
    case kplat::NetEventBindList:
    case kplat::NetEventPnPCapabilities:
      return NDIS_STATUS_SUCCESS;
    default:
      return NDIS_STATUS_NOT_SUPPORTED;
  }
}

void OnStatus(kplat::NDIS_HANDLE protocolBindingContext, kplat::NDIS_STATUS_INDICATION* statusIndication) {
  auto* binding = static_cast<BindingContext*>(protocolBindingContext);
  if (binding == nullptr || statusIndication == nullptr) return;
  // The size must match revision 1 exactly; a larger, newer structure is dropped as well.
  if (statusIndication->Header.Type != kplat::NDIS_OBJECT_TYPE_STATUS_INDICATION ||
      statusIndication->Header.Size != kplat::NDIS_SIZEOF_STATUS_INDICATION_REVISION_1) {
    return;
  }
  DeliverStatusToUser(binding, statusIndication->StatusCode, statusIndication->StatusBuffer,
                      statusIndication->StatusBufferSize);
  UpdateLinkFlags(binding, *statusIndication);
}

// Hands one indication to at most one parked request. With no queue or no waiting request the
// indication is not kept for later. A request taken from the queue is completed even when its
// buffer is too small.
void DeliverStatusToUser(BindingContext* binding, kplat::NDIS_STATUS code, const void* buffer,
                         kplat::ULONG size) {
  kplat::WDFREQUEST request = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  kplat::ULONG_PTR information = 0;
  // The lock covers both the test of StatusQueue and its use, so TakeStatusQueue cannot clear the
  // pointer, and the queue be deleted, in between.
  const LockHold hold = AcquireLock(&binding->Lock, AtDispatchLevel());
  if (binding->StatusQueue != nullptr &&
      NT_SUCCESS(kplat::WdfIoQueueRetrieveNextRequest(binding->StatusQueue, &request))) {
    void* output = nullptr;
    kplat::SIZE_T length = 0;
    status = kplat::WdfRequestRetrieveOutputBuffer(request, sizeof(StatusIndicationRecord), &output, &length);
    if (NT_SUCCESS(status)) {
      const kplat::ULONG dataSize = buffer != nullptr ? size : 0;
      // The retrieval guarantees at least the record's size, so the subtraction cannot wrap. If
      // the output is exactly one record long and the indication has 4 bytes of data, 0 < 4 gives
      // the overflow status.
      if (length - sizeof(StatusIndicationRecord) < dataSize) {
        // Nothing of the record is written, so nothing is copied back.
        status = STATUS_BUFFER_OVERFLOW;
      } else {
        auto* record = static_cast<StatusIndicationRecord*>(output);
        record->StatusCode = static_cast<std::uint32_t>(code);
        record->DataOffset = sizeof(StatusIndicationRecord);
        record->DataSize = dataSize;
        if (dataSize != 0) {
          __builtin_memcpy(static_cast<std::uint8_t*>(output) + sizeof(StatusIndicationRecord), buffer,
                           dataSize);
        }
        information = sizeof(StatusIndicationRecord) + dataSize;
      }
    }
  }
  ReleaseLock(hold);
  // Completed after the lock is released, since completion can run other code that may need the
  // lock.
  if (request != nullptr) kplat::WdfRequestCompleteWithInformation(request, status, information);
}

}  // namespace wendrix
