/*
 * Turns NDIS's asynchronous OID requests into blocking calls. DoOidRequest builds the request in a
 * block on its own stack, sends it and, if it is pending, sleeps until OnOidRequestComplete stores
 * the status and signals the block's event. The other entry points wrap it: they count the
 * operation on the binding first, so that it is known to be in progress, and count it off
 * afterwards. The control paths also require full power, while the pass-through paths check the
 * client's record instead.
 */
#include "OidRequest.h"

#include "BindingContext.h"
#include "BindingLayer.h"
#include "DriverGlobals.h"
#include "OidWhitelist.h"
#include "WendrixRecords.h"

namespace wendrix {
namespace {

constexpr kplat::ULONG kPowerWaitMs = 4500;

// 1, 2, 3, ... from driver start: the counter's new value, sign-extended and
// cut to its low 56 bits.
void* NextRequestId() {
  const kplat::LONG value = kplat::InterlockedIncrement(&Globals.OidRequestCounter);
  // After 0x7FFFFFFF the counter wraps to a negative value: 0x80000000 is sign-extended to
  // 0xFFFFFFFF80000000 and cut to 0x00FFFFFF80000000.
  const auto id = static_cast<std::uint64_t>(static_cast<std::int64_t>(value)) & 0x00FFFFFFFFFFFFFFull;
  return reinterpret_cast<void*>(static_cast<kplat::ULONG_PTR>(id));
}

kplat::ULONG ClampToUlong(kplat::SIZE_T length) {
  // A plain cast would turn a length of 0x100000001 into 1; the clamp gives the largest ULONG
  // instead.
  return length > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<kplat::ULONG>(length);
}

// The pass-through request on an OidValueRecord: counted like every request,
// sent without any power test.
kplat::NDIS_STATUS PassThrough(BindingContext* binding, kplat::NDIS_REQUEST_TYPE type, void* record,
                               kplat::SIZE_T length, kplat::ULONG* bytes) {
  // The length is tested before the head is read and before the data offset is subtracted from it
  // below.
  if (length < OID_VALUE_RECORD_MIN_SIZE) return NDIS_STATUS_BUFFER_TOO_SHORT;
  // A refused begin has nothing to count off. Once it succeeds, every path must reach
  // CountPendingOpOff.
  if (!BeginPendingOp(binding)) return NDIS_STATUS_FAILURE;
  const auto* head = static_cast<const OidValueRecord*>(record);
  const kplat::NDIS_STATUS status = DoOidRequest(binding, head->PortNumber, type, head->Oid,
                                                 static_cast<std::uint8_t*>(record) + OID_VALUE_DATA_OFFSET,
                                                 ClampToUlong(length - OID_VALUE_DATA_OFFSET), bytes);
  CountPendingOpOff(binding, false);
  return status;
}

}  // namespace

kplat::NDIS_STATUS DoOidRequest(BindingContext* binding, kplat::NDIS_PORT_NUMBER port,
                                kplat::NDIS_REQUEST_TYPE type, kplat::NDIS_OID oid, void* buffer,
                                kplat::ULONG length, kplat::ULONG* bytes) {
  // NDIS and the completion handler use this stack block until the request completes, so the
  // function must not return while it is pending. That is why the wait below has no time-out.
  OidRequestBlock block{};
  kplat::NdisInitializeEvent(&block.CompleteEvent);
  kplat::NDIS_OID_REQUEST& request = block.Request;
  request.Header.Type = kplat::NDIS_OBJECT_TYPE_OID_REQUEST;
  request.Header.Revision = kplat::NDIS_OID_REQUEST_REVISION_1;
  request.Header.Size = kplat::NDIS_SIZEOF_OID_REQUEST_REVISION_1;
  request.RequestType = type;
  request.PortNumber = port;
  // Query and set share the layout of their OID, buffer and length.
  request.DATA.QUERY_INFORMATION.Oid = oid;
  request.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
  request.DATA.QUERY_INFORMATION.InformationBufferLength = length;
  request.RequestId = NextRequestId();

  kplat::NDIS_STATUS status = kplat::NdisOidRequest(binding->BindingHandle, &request);
  // Only a pending request is completed through the handler. For any other status the return value
  // is final, and waiting on the event would never end.
  if (status == NDIS_STATUS_PENDING) {
    kplat::NdisWaitEvent(&block.CompleteEvent, 0);
    status = block.Status;
  }
  if (status == NDIS_STATUS_SUCCESS && bytes != nullptr) {
    // Query and set report their byte counts in different members, so the type picks which to
    // read. The cap keeps callers inside their buffer: a reported 20 for a 16-byte buffer becomes
    // 16.
    const kplat::ULONG done = type == kplat::NdisRequestQueryInformation
                                  ? request.DATA.QUERY_INFORMATION.BytesWritten
                                  : request.DATA.SET_INFORMATION.BytesRead;
    *bytes = done < length ? done : length;
  }
  return status;
}

void OnOidRequestComplete(kplat::NDIS_HANDLE, kplat::NDIS_OID_REQUEST* request, kplat::NDIS_STATUS status) {
  // The cast holds only while Request is the first member of OidRequestBlock.
  auto* block = reinterpret_cast<OidRequestBlock*>(request);
  // The status must be stored before the event is set. Once signalled, the waiter may return and
  // its stack block is gone, so nothing may touch the block after that.
  block->Status = status;
  kplat::NdisSetEvent(&block->CompleteEvent);
}

kplat::NDIS_STATUS ValidateAndDoOidRequest(BindingContext* binding, kplat::NDIS_REQUEST_TYPE type,
                                           kplat::NDIS_OID oid, void* buffer, kplat::ULONG length,
                                           kplat::ULONG* bytes, bool waitForPower) {
  if (binding == nullptr) return NDIS_STATUS_INVALID_DATA;
  if (!BeginPendingOp(binding)) return NDIS_STATUS_INVALID_DATA;
  // The outcome of the wait is ignored; the power state read afterwards decides whether the
  // request is sent.
  if (waitForPower) kplat::NdisWaitEvent(&binding->PoweredUpEvent, kPowerWaitMs);
  kplat::NDIS_STATUS status = NDIS_STATUS_ADAPTER_NOT_READY;
  if (ReadPowerState(binding) == kplat::NdisDeviceStateD0) {
    status = DoOidRequest(binding, kplat::NDIS_DEFAULT_PORT_NUMBER, type, oid, buffer, length, bytes);
  }
  CountPendingOpOff(binding, false);
  return status;
}

kplat::NDIS_STATUS QueryOidValue(BindingContext* binding, void* record, kplat::SIZE_T length,
                                 kplat::ULONG* information) {
  kplat::ULONG written = 0;
  const kplat::NDIS_STATUS status =
      PassThrough(binding, kplat::NdisRequestQueryInformation, record, length, &written);
  // The count includes the record's head: 4 bytes of value are reported as 12. On failure
  // *information keeps its old value.
  if (status == NDIS_STATUS_SUCCESS) *information = written + OID_VALUE_DATA_OFFSET;
  return status;
}

kplat::NDIS_STATUS SetOidValue(BindingContext* binding, void* record, kplat::SIZE_T length) {
  // PassThrough makes the same length test, but the OID is read here first, for the whitelist.
  if (length < OID_VALUE_RECORD_MIN_SIZE) return NDIS_STATUS_BUFFER_TOO_SHORT;
  if (!IsSettableOid(static_cast<const OidValueRecord*>(record)->Oid)) return NDIS_STATUS_INVALID_DATA;
  kplat::ULONG read = 0;
  return PassThrough(binding, kplat::NdisRequestSetInformation, record, length, &read);
}

}  // namespace wendrix
