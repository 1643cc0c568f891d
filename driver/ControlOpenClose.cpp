// IOCTL_OPEN_DEVICE and IOCTL_CLOSE_DEVICE: attaching a binding to a file
// with fresh streaming resources, and letting it go again.
#include "BindingContext.h"
#include "BindingLayer.h"
#include "ControlHandlers.h"
#include "FileBinding.h"
#include "OidRequest.h"
#include "StreamResources.h"
#include "WendrixStatus.h"

namespace wendrix {
namespace {

// Every receive stream waits for its next announcement; a SAP work item
// running now sees the table before or after, never half cleared.
void ClearReceiveGroups(BindingContext* binding) {
  const LockHold path = AcquireLock(&binding->DataPathLock, false);
  const LockHold table = AcquireLock(&binding->StreamTableLock, true);
  for (RxStreamSlot& slot : binding->RxStreams) slot.GroupAddress = 0;
  ReleaseLock(table);
  ReleaseLock(path);
}

kplat::NDIS_STATUS SwitchMulticastOn(BindingContext* binding) {
  kplat::ULONG filter = 0;
  kplat::ULONG bytes = 0;
  kplat::NDIS_STATUS status =
      ValidateAndDoOidRequest(binding, kplat::NdisRequestQueryInformation,
                              kplat::OID_GEN_CURRENT_PACKET_FILTER, &filter, sizeof(filter), &bytes, false);
  if (status != NDIS_STATUS_SUCCESS || (filter & kplat::NDIS_PACKET_TYPE_MULTICAST) != 0) return status;
  filter |= kplat::NDIS_PACKET_TYPE_MULTICAST;
  return ValidateAndDoOidRequest(binding, kplat::NdisRequestSetInformation,
                                 kplat::OID_GEN_CURRENT_PACKET_FILTER, &filter, sizeof(filter), &bytes, true);
}

// The two flag bytes are read by other requests of the file under the binding's lock.
void ClearStreamFlags(BindingContext* binding) {
  const LockHold hold = AcquireLock(&binding->Lock, false);
  ResetStreamFlags(binding);
  ReleaseLock(hold);
}

void UndoClaim(BindingContext* binding, kplat::WDFFILEOBJECT file) {
  if (ReleaseFileClaim(binding, file)) DerefBinding(binding);
}

kplat::NTSTATUS OpenBindingForFile(const void* name, kplat::SIZE_T nameLength, kplat::WDFFILEOBJECT file) {
  BindingContext* binding = LookupBindingByName(name, nameLength);
  if (binding == nullptr) return STATUS_UNSUCCESSFUL;
  if (!ClaimBindingForFile(binding, file)) {
    DerefBinding(binding);
    return STATUS_UNSUCCESSFUL;
  }
  ClearReceiveGroups(binding);
  FreeStreamResources(binding);
  if (!AllocateStreamResources(binding)) {
    UndoClaim(binding, file);
    return STATUS_UNSUCCESSFUL;
  }
  ClearStreamFlags(binding);
  StartStatusQueue(binding);
  const kplat::NDIS_STATUS status = SwitchMulticastOn(binding);
  if (status != NDIS_STATUS_SUCCESS) UndoClaim(binding, file);
  return status;
}

}  // namespace

void SwitchMulticastOff(BindingContext* binding) {
  kplat::ULONG filter = 0;
  kplat::ULONG bytes = 0;
  if (ValidateAndDoOidRequest(binding, kplat::NdisRequestQueryInformation,
                              kplat::OID_GEN_CURRENT_PACKET_FILTER, &filter, sizeof(filter), &bytes,
                              false) != NDIS_STATUS_SUCCESS ||
      (filter & kplat::NDIS_PACKET_TYPE_MULTICAST) == 0) {
    return;
  }
  filter &= ~kplat::NDIS_PACKET_TYPE_MULTICAST;
  ValidateAndDoOidRequest(binding, kplat::NdisRequestSetInformation, kplat::OID_GEN_CURRENT_PACKET_FILTER,
                          &filter, sizeof(filter), &bytes, false);
}

kplat::NTSTATUS HandleOpenDevice(ControlCall* call) {
  const kplat::NTSTATUS status =
      NdisStatusToNtStatus(OpenBindingForFile(call->Buffer, call->Length, call->File));
  if (status == STATUS_SUCCESS) {
    *static_cast<kplat::UCHAR*>(call->Buffer) = 1;
    call->Information = 1;
  }
  return status;
}

kplat::NTSTATUS HandleCloseDevice(ControlCall* call) {
  BindingContext* binding = call->Binding;
  SwitchMulticastOff(binding);
  if (BindingStateOf(binding) == BINDING_STATE_BOUND) PurgeStatusQueue(binding);
  ClearStreamFlags(binding);
  FreeStreamResources(binding);
  // A close racing another close of the same file drops the file's reference once.
  if (ReleaseFileClaim(binding, call->File)) DerefBinding(binding);
  return STATUS_SUCCESS;
}

}  // namespace wendrix
