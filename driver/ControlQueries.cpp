// The codes that query or pass through to NDIS: OID values, binding
// descriptions, the binds-complete wait and the parked status wait.
#include "BindingContext.h"
#include "BindingLayer.h"
#include "ControlHandlers.h"
#include "DriverGlobals.h"
#include "OidRequest.h"
#include "WendrixIoctl.h"
#include "WendrixRecords.h"
#include "WendrixStatus.h"

namespace wendrix {
namespace {

// The record head, or the index, must have come in as input: the rest of the
// system buffer is not the caller's data.
bool InputCovers(kplat::WDFREQUEST request, kplat::SIZE_T bytes) {
  void* input = nullptr;
  kplat::SIZE_T length = 0;
  return NT_SUCCESS(kplat::WdfRequestRetrieveInputBuffer(request, bytes, &input, &length));
}

// Only an administrator or the system may change adapter settings: every user
// may open the device.
bool RequestorIsPrivileged(kplat::WDFREQUEST request) {
  return kplat::SeTokenIsAdmin(kplat::WdfRequestGetRequestorProcess(request));
}

}  // namespace

bool HasSendRing(BindingContext* binding) {
  const LockHold hold = AcquireLock(&binding->TxRing.Lock, false);
  const bool present = binding->TxRing.Memory != nullptr;
  ReleaseLock(hold);
  return present;
}

bool HasStatusQueue(BindingContext* binding) {
  const LockHold hold = AcquireLock(&binding->Lock, false);
  const bool present = binding->StatusQueue != nullptr;
  ReleaseLock(hold);
  return present;
}

kplat::NTSTATUS HandleQueryOidValue(ControlCall* call) {
  if (!InputCovers(call->Request, OID_VALUE_DATA_OFFSET)) return STATUS_BUFFER_TOO_SMALL;
  kplat::ULONG information = 0;
  const kplat::NTSTATUS status =
      NdisStatusToNtStatus(QueryOidValue(call->Binding, call->Buffer, call->Length, &information));
  if (status == STATUS_SUCCESS) call->Information = information;
  return status;
}

kplat::NTSTATUS HandleSetOidValue(ControlCall* call) {
  if (!RequestorIsPrivileged(call->Request)) return STATUS_ACCESS_DENIED;
  return NdisStatusToNtStatus(SetOidValue(call->Binding, call->Buffer, call->Length));
}

kplat::NTSTATUS HandleQueryBinding(ControlCall* call) {
  if (!InputCovers(call->Request, sizeof(std::uint32_t))) return STATUS_BUFFER_TOO_SMALL;
  kplat::ULONG information = 0;
  const kplat::NTSTATUS status =
      NdisStatusToNtStatus(DescribeBinding(call->Buffer, call->Length, &information));
  call->Information = status == STATUS_SUCCESS ? information : 0;
  return status;
}

kplat::NTSTATUS HandleBindWait(ControlCall* call) {
  const bool complete = kplat::NdisWaitEvent(&Globals.BindsCompleteEvent, BIND_WAIT_TIMEOUT_MS);
  *static_cast<kplat::UCHAR*>(call->Buffer) = complete ? 1 : 0;
  call->Information = 1;
  return complete ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

kplat::NTSTATUS HandleWaitStatusIndication(ControlCall* call) {
  BindingContext* binding = call->Binding;
  // Forwarded under the lock that unbind takes to delete the queue.
  const LockHold hold = AcquireLock(&binding->Lock, false);
  kplat::NTSTATUS status = STATUS_DEVICE_NOT_CONNECTED;
  if (binding->StatusQueue != nullptr)
    status = kplat::WdfRequestForwardToIoQueue(call->Request, binding->StatusQueue);
  ReleaseLock(hold);
  return NT_SUCCESS(status) ? STATUS_PENDING : status;
}

}  // namespace wendrix
