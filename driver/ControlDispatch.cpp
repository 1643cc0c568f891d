/*
 * Turns each device control request into one handler call. OnDeviceControl finds the code's rule,
 * references the file's binding and lets Precheck fetch the buffer and test the binding in the
 * order the rule names; Carry then picks the handler by code. Codes that change or map the binding
 * take a detour through CarryWhileAttached, which holds the attach gate around the handler. A
 * ControlCall on the stack carries the state between these steps, and the binding reference is
 * dropped before the request is completed.
 */
#include "ControlDispatch.h"

#include "BindingContext.h"
#include "ControlCodeRules.h"
#include "ControlHandlers.h"
#include "FileBinding.h"
#include "WendrixIoctl.h"

namespace wendrix {
namespace {

// A retrieval failure goes out as the rule's ShortBufferStatus. STATUS_SUCCESS in that field means
// no replacement, so the framework's own status is returned.
kplat::NTSTATUS TakeBuffer(const ControlCodeRule& rule, ControlCall* call) {
  kplat::NTSTATUS status = STATUS_SUCCESS;
  switch (rule.Buffer) {
    case RequestBuffer::None:
      return STATUS_SUCCESS;
    case RequestBuffer::Input:
      status =
          kplat::WdfRequestRetrieveInputBuffer(call->Request, rule.MinimumSize, &call->Buffer, &call->Length);
      break;
    case RequestBuffer::Output:
      status = kplat::WdfRequestRetrieveOutputBuffer(call->Request, rule.MinimumSize, &call->Buffer,
                                                     &call->Length);
      break;
    case RequestBuffer::MappingOutput:
      // The system buffer comes without a size check, so the length is compared first: with a
      // MinimumSize of 16 and an OutputLength of 8 the call ends here. Both failures of this case
      // return directly, so ShortBufferStatus plays no part.
      if (call->OutputLength < rule.MinimumSize) return STATUS_BUFFER_TOO_SMALL;
      call->Buffer = kplat::WdfRequestWdmGetSystemBuffer(call->Request);
      if (call->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
      call->Length = call->OutputLength;
      return STATUS_SUCCESS;
  }
  if (NT_SUCCESS(status)) return status;
  return rule.ShortBufferStatus != STATUS_SUCCESS ? rule.ShortBufferStatus : status;
}

// The ring and queue cases test for null first because the helpers take a lock inside the binding.
// Their answer holds only for that moment, which is why HandleWaitStatusIndication looks at the
// queue again under the lock.
bool BindingNeedMet(const ControlCodeRule& rule, BindingContext* binding) {
  switch (rule.Binding) {
    case BindingNeed::NotUsed:
    case BindingNeed::ReportedInReply:
      return true;
    case BindingNeed::Required:
      return binding != nullptr;
    case BindingNeed::MustBeAbsent:
      return binding == nullptr;
    case BindingNeed::RequiredWithSendRing:
      return binding != nullptr && HasSendRing(binding);
    case BindingNeed::RequiredWithStatusQueue:
      return binding != nullptr && HasStatusQueue(binding);
  }
  return false;
}

kplat::NTSTATUS Precheck(const ControlCodeRule& rule, ControlCall* call) {
  // The order decides which error the caller sees when both checks fail: BindingStatus here, the
  // buffer's status below.
  if (rule.Order == CheckOrder::BindingFirst) {
    if (!BindingNeedMet(rule, call->Binding)) return rule.BindingStatus;
    return TakeBuffer(rule, call);
  }
  const kplat::NTSTATUS status = TakeBuffer(rule, call);
  if (!NT_SUCCESS(status)) return status;
  if (!BindingNeedMet(rule, call->Binding)) return rule.BindingStatus;
  return STATUS_SUCCESS;
}

kplat::NTSTATUS Carry(kplat::ULONG code, ControlCall* call) {
  switch (code) {
    case IOCTL_OPEN_DEVICE:
      return HandleOpenDevice(call);
    case IOCTL_CLOSE_DEVICE:
      return HandleCloseDevice(call);
    case IOCTL_QUERY_OID_VALUE:
      return HandleQueryOidValue(call);
    case IOCTL_SET_OID_VALUE:
      return HandleSetOidValue(call);
    case IOCTL_QUERY_BINDING:
      return HandleQueryBinding(call);
    case IOCTL_BIND_WAIT:
      return HandleBindWait(call);
    case IOCTL_WAIT_STATUS_INDICATION:
      return HandleWaitStatusIndication(call);
    case IOCTL_SET_PACKET_CONFIG:
      return HandleSetPacketConfig(call);
    case IOCTL_MAP_RX_RING:
      return HandleMapRing(call, false);
    case IOCTL_MAP_TX_RING:
      return HandleMapRing(call, true);
    case IOCTL_RESET_RINGS:
      return HandleResetRings(call);
    case IOCTL_READ_STREAM_STATUS:
      return HandleReadStreamStatus(call);
    case IOCTL_REGISTER_RX_EVENT:
      return HandleRegisterRxEvent(call);
    default:
      // HandleSmallCode gets the code as well, since it serves several, and answers
      // STATUS_NOT_SUPPORTED to one it does not know.
      return HandleSmallCode(call, code);
  }
}

// The codes that change or map the file's binding. A request of a file whose
// cleanup has run may still hold the binding that another file has opened
// since: these act only while it is attached to their own file, in turn with
// open, close and cleanup.
bool ChangesBinding(kplat::ULONG code) {
  switch (code) {
    case IOCTL_SET_PACKET_CONFIG:
    case IOCTL_MAP_RX_RING:
    case IOCTL_MAP_TX_RING:
    case IOCTL_RESET_RINGS:
    case IOCTL_REGISTER_RX_EVENT:
    case IOCTL_SET_TX_ENABLE:
    case IOCTL_SET_AUX_FLAG:
    case IOCTL_SET_MULTICAST_ENABLE:
      return true;
    default:
      return false;
  }
}

// Once detached, the request is answered as for a file without a binding.
kplat::NTSTATUS CarryWhileAttached(const ControlCodeRule& rule, kplat::ULONG code, ControlCall* call) {
  BindingContext* binding = call->Binding;
  EnterAttachGate(binding);
  kplat::NTSTATUS status = STATUS_SUCCESS;
  if (IsAttachedTo(binding, call->File)) {
    status = Carry(code, call);
  } else {
    // The handler must not see the binding, but OnDeviceControl drops its reference through this
    // field, so the pointer is put back afterwards. Left null, the reference would leak.
    call->Binding = nullptr;
    // The need is tested again with null: Required now fails with BindingStatus, while
    // ReportedInReply still reaches the handler.
    status = BindingNeedMet(rule, nullptr) ? Carry(code, call) : rule.BindingStatus;
    call->Binding = binding;
  }
  LeaveAttachGate(binding);
  return status;
}

}  // namespace

void OnDeviceControl(kplat::WDFQUEUE, kplat::WDFREQUEST request, kplat::SIZE_T outputBufferLength,
                     kplat::SIZE_T, kplat::ULONG ioControlCode) {
  const ControlCodeRule* rule = FindControlCodeRule(ioControlCode);
  if (rule == nullptr) {
    kplat::WdfRequestCompleteWithInformation(request, STATUS_NOT_SUPPORTED, 0);
    return;
  }
  ControlCall call{};
  call.Request = request;
  call.File = kplat::WdfRequestGetFileObject(request);
  call.OutputLength = outputBufferLength;
  // The call's own reference: a concurrent close of the same file cannot free the binding under it.
  call.Binding = ReferenceFileBinding(call.File);
  kplat::NTSTATUS status = Precheck(*rule, &call);
  if (NT_SUCCESS(status)) {
    // A null binding has no gate to enter; Precheck has already found that the rule accepts it.
    status = call.Binding != nullptr && ChangesBinding(ioControlCode)
                 ? CarryWhileAttached(*rule, ioControlCode, &call)
                 : Carry(ioControlCode, &call);
  } else {
    call.Information = 0;
  }
  if (call.Binding != nullptr) DerefBinding(call.Binding);
  // After STATUS_PENDING the request belongs to the queue it was forwarded to and may already be
  // completed there, so it is not touched again.
  if (status != STATUS_PENDING) kplat::WdfRequestCompleteWithInformation(request, status, call.Information);
}

}  // namespace wendrix
