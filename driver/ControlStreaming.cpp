// The streaming codes: packet configuration, ring mappings and reset, stream
// status, the receive event and the small get and set codes.
#include "BindingContext.h"
#include "BindingLayer.h"
#include "ControlHandlers.h"
#include "DataPathControl.h"
#include "DriverGlobals.h"
#include "OidRequest.h"
#include "PacketConfigPlan.h"
#include "RingUserMappings.h"
#include "StreamResources.h"
#include "WendrixIoctl.h"
#include "WendrixRecords.h"
#include "WendrixStatus.h"

namespace wendrix {
namespace {

// Nothing is checked here: the code's rule must have supplied a buffer of at least one byte.
kplat::UCHAR InputByte(const ControlCall* call) { return *static_cast<const kplat::UCHAR*>(call->Buffer); }

kplat::NTSTATUS ReplyByte(ControlCall* call, kplat::UCHAR value) {
  *static_cast<kplat::UCHAR*>(call->Buffer) = value;
  call->Information = 1;
  return STATUS_SUCCESS;
}

// Reads the adapter's packet filter, changes the multicast bit alone and writes it back only if
// that made a difference. The byte is stored as given: 2 switches multicast on and is later read
// back as 2.
kplat::NTSTATUS SetMulticastEnable(ControlCall* call) {
  BindingContext* binding = call->Binding;
  const kplat::UCHAR enable = InputByte(call);
  kplat::ULONG filter = 0;
  kplat::ULONG bytes = 0;
  if (ValidateAndDoOidRequest(binding, kplat::NdisRequestQueryInformation,
                              kplat::OID_GEN_CURRENT_PACKET_FILTER, &filter, sizeof(filter), &bytes,
                              false) != NDIS_STATUS_SUCCESS) {
    return STATUS_UNSUCCESSFUL;
  }
  kplat::ULONG wanted =
      enable != 0 ? filter | kplat::NDIS_PACKET_TYPE_MULTICAST : filter & ~kplat::NDIS_PACKET_TYPE_MULTICAST;
  if (wanted != filter &&
      ValidateAndDoOidRequest(binding, kplat::NdisRequestSetInformation, kplat::OID_GEN_CURRENT_PACKET_FILTER,
                              &wanted, sizeof(wanted), &bytes, true) != NDIS_STATUS_SUCCESS) {
    return STATUS_UNSUCCESSFUL;
  }
  // Stored only after the adapter has taken the filter, so a failed request leaves the reported
  // flag as it was. The lock is not held across the adapter requests.
  const LockHold hold = AcquireLock(&binding->Lock, false);
  binding->MulticastEnable = enable;
  ReleaseLock(hold);
  return STATUS_SUCCESS;
}

kplat::NTSTATUS SetAuxFlag(ControlCall* call) {
  BindingContext* binding = call->Binding;
  const kplat::UCHAR flag = InputByte(call);
  const LockHold hold = AcquireLock(&binding->Lock, false);
  const bool changed = binding->AuxFlag != flag;
  binding->AuxFlag = flag;
  ReleaseLock(hold);
  // The count tells the caller whether the flag changed: going from 0 to 1 gives 1, sending 1
  // again gives 0. Compare and store share one lock hold, so two requests with the same value
  // cannot both report the change.
  call->Information = changed ? 1 : 0;
  return STATUS_SUCCESS;
}

// The field must be one that binding->Lock guards.
kplat::UCHAR ReadUnderLock(BindingContext* binding, const kplat::UCHAR* field) {
  const LockHold hold = AcquireLock(&binding->Lock, false);
  const kplat::UCHAR value = *field;
  ReleaseLock(hold);
  return value;
}

kplat::ULONG BacklogTargetOf(BindingContext* binding) {
  // ApplyPacketConfig writes the target under this same lock.
  const LockHold path = AcquireLock(&binding->DataPathLock, false);
  const kplat::ULONG target = binding->TxBacklogTarget;
  ReleaseLock(path);
  return target;
}

bool AdapterPaused(BindingContext* binding) {
  // SetAdapterRunState writes RunState under both DataPathLock and this lock, so holding this one
  // is enough to read it.
  const LockHold hold = AcquireLock(&binding->Lock, false);
  const bool paused = binding->RunState == RUN_STATE_PAUSING || binding->RunState == RUN_STATE_PAUSED;
  ReleaseLock(hold);
  return paused;
}

}  // namespace

kplat::NTSTATUS HandleSetPacketConfig(ControlCall* call) {
  BindingContext* binding = call->Binding;
  const auto* config = static_cast<const PacketConfig*>(call->Buffer);
  // Checked before anything changes: a refused configuration leaves the binding as it was.
  PacketConfigPlan plan{};
  if (!PlanPacketConfig(*config, ReadSamplesPerPacket(), BacklogTargetOf(binding), &plan))
    return STATUS_UNSUCCESSFUL;
  kplat::ULONG bytes = 0;
  // Sent before ApplyPacketConfig takes its spin locks. The result is not used: the streams are
  // configured whatever the adapter answers.
  ValidateAndDoOidRequest(binding, kplat::NdisRequestSetInformation, kplat::OID_802_3_MULTICAST_LIST,
                          plan.MulticastList, plan.MulticastListLength, &bytes, true);
  ApplyPacketConfig(binding, *config, plan);
  call->Information = sizeof(PacketConfig);
  return STATUS_SUCCESS;
}

kplat::NTSTATUS HandleMapRing(ControlCall* call, bool sendRing) {
  RingMapping mapping{};
  // Without a binding the reply says so in its status.
  MapRing(call->Binding, sendRing ? RingKind::Send : RingKind::Receive, &mapping);
  // Built in a zeroed local and copied as a whole, so the reply holds nothing left over from the
  // system buffer. The request succeeds whatever MapRing found; the outcome travels in the record.
  __builtin_memcpy(call->Buffer, &mapping, sizeof(mapping));
  call->Information = sizeof(RingMapping);
  return STATUS_SUCCESS;
}

kplat::NTSTATUS HandleResetRings(ControlCall* call) {
  ResetRings(call->Binding);
  return STATUS_SUCCESS;
}

kplat::NTSTATUS HandleReadStreamStatus(ControlCall* call) {
  BindingContext* binding = call->Binding;
  StreamStatus status{};
  // One shared hold spans the whole loop, so names, groups and channels of all slots belong to the
  // same state of the table. The copy to the caller's buffer waits until the lock is released.
  const LockHold table = AcquireLock(&binding->StreamTableLock, false);
  for (kplat::ULONG i = 0; i < MAX_RX_STREAMS; ++i) {
    const RxStreamSlot& slot = binding->RxStreams[i];
    if (slot.SessionName != nullptr) {
      // The bound leaves the last byte of the zeroed record as terminator: with a size of 4,
      // indexes 0 to 2 are copied at most and index 3 stays zero. A slot without a name gives an
      // empty string.
      for (kplat::ULONG c = 0; c + 1 < STREAM_SESSION_NAME_SIZE && slot.SessionName[c] != '\0'; ++c) {
        status.SessionName[i][c] = slot.SessionName[c];
      }
    }
    status.GroupAddress[i] = slot.GroupAddress;
    status.Channels[i] = static_cast<std::uint32_t>(slot.Channels);
  }
  ReleaseLock(table);
  __builtin_memcpy(call->Buffer, &status, sizeof(status));
  call->Information = sizeof(StreamStatus);
  return STATUS_SUCCESS;
}

kplat::NTSTATUS HandleRegisterRxEvent(ControlCall* call) {
  void* input = nullptr;
  kplat::SIZE_T length = 0;
  // The minimum of 0 leaves the decision to the length test. Input that is absent or not exactly
  // RX_EVENT_HANDLE_SIZE bytes is answered with success, and the registered event stays.
  if (!NT_SUCCESS(kplat::WdfRequestRetrieveInputBuffer(call->Request, 0, &input, &length)) ||
      length != RX_EVENT_HANDLE_SIZE) {
    return STATUS_SUCCESS;
  }
  std::uint64_t handle = 0;
  __builtin_memcpy(&handle, input, sizeof(handle));
  // The old event goes before the new handle is resolved, so a handle that fails leaves the
  // binding with no event at all.
  ReplaceUserEvent(call->Binding, nullptr);
  void* event = nullptr;
  // UserMode makes the object manager check the caller's access, and the type argument turns away
  // handles of other objects. A handle has meaning only in its own process, so this has to run in
  // the caller's context.
  const kplat::NTSTATUS status = kplat::ObReferenceObjectByHandle(
      reinterpret_cast<kplat::HANDLE>(static_cast<kplat::ULONG_PTR>(handle)), kplat::EVENT_MODIFY_STATE,
      kplat::ExEventObjectType, kplat::UserMode, &event, nullptr);
  // The reference just taken passes to the binding; the next ReplaceUserEvent drops it.
  if (NT_SUCCESS(status)) ReplaceUserEvent(call->Binding, static_cast<kplat::KEVENT*>(event));
  return status;
}

kplat::NTSTATUS HandleSmallCode(ControlCall* call, kplat::ULONG code) {
  BindingContext* binding = call->Binding;
  switch (code) {
    case IOCTL_GET_TX_ENABLE:
      return ReplyByte(call, GetTxEnable(binding));
    case IOCTL_SET_TX_ENABLE:
      SetTxEnable(binding, InputByte(call));
      call->Information = 1;
      return STATUS_SUCCESS;
    case IOCTL_SET_AUX_FLAG:
      return SetAuxFlag(call);
    case IOCTL_GET_LATCHED_FLAG:
      return ReplyByte(call, 0);
    case IOCTL_SET_MULTICAST_ENABLE:
      return SetMulticastEnable(call);
    case IOCTL_GET_MULTICAST_ENABLE:
      return ReplyByte(call, ReadUnderLock(binding, &binding->MulticastEnable));
    case IOCTL_GET_ADAPTER_PAUSED:
      return ReplyByte(call, AdapterPaused(binding) ? 1 : 0);
    case IOCTL_PROBE_BULK_BUFFER:
    case IOCTL_KICK_TX:
      // Both codes succeed without touching the binding, and Information stays 0.
      return STATUS_SUCCESS;
    default:
      return STATUS_NOT_SUPPORTED;
  }
}

}  // namespace wendrix
