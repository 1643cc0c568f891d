#pragma once
// Synchronous NDIS OID requests on a binding's adapter: the plain request,
// the one with the binding-state and power checks of the control paths, and
// the two pass-through handlers of IOCTL_QUERY_OID_VALUE and IOCTL_SET_OID_VALUE.

#include "kplat/Kernel.h"

namespace wendrix {

struct BindingContext;

// Lives on the caller's stack for one request; the request is the first
// member, so the completion handler finds the block from it.
struct OidRequestBlock {
  kplat::NDIS_OID_REQUEST Request;
  kplat::NDIS_EVENT CompleteEvent;
  kplat::NDIS_STATUS Status;
};

// Sends one request and waits for it without time-out. On success *bytes gets
// the bytes written (query) or read (set), never more than `length`.
kplat::NDIS_STATUS DoOidRequest(BindingContext* binding, kplat::NDIS_PORT_NUMBER port,
                                kplat::NDIS_REQUEST_TYPE type, kplat::NDIS_OID oid, void* buffer,
                                kplat::ULONG length, kplat::ULONG* bytes);

void OnOidRequestComplete(kplat::NDIS_HANDLE protocolBindingContext, kplat::NDIS_OID_REQUEST* request,
                          kplat::NDIS_STATUS status);

// Only on a bound binding, counted in PendingOps; a request that may wait for
// power waits at most 4500 ms, and nothing is sent below full power.
kplat::NDIS_STATUS ValidateAndDoOidRequest(BindingContext* binding, kplat::NDIS_REQUEST_TYPE type,
                                           kplat::NDIS_OID oid, void* buffer, kplat::ULONG length,
                                           kplat::ULONG* bytes, bool waitForPower);

// `record` is an OidValueRecord of `length` bytes; the value is read or
// written in place after its 8-byte head.
kplat::NDIS_STATUS QueryOidValue(BindingContext* binding, void* record, kplat::SIZE_T length,
                                 kplat::ULONG* information);
kplat::NDIS_STATUS SetOidValue(BindingContext* binding, void* record, kplat::SIZE_T length);

}  // namespace wendrix
