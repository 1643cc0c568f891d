#pragma once
// The NDIS protocol binding layer: bind and unbind, adapter open and close,
// the binding list with lookup and description, and the shutdown and release
// of a binding.

#include "kplat/Kernel.h"

namespace wendrix {

struct BindingContext;

kplat::NDIS_STATUS OnBindAdapter(kplat::NDIS_HANDLE protocolDriverContext, kplat::NDIS_HANDLE bindContext,
                                 kplat::NDIS_BIND_PARAMETERS* bindParameters);
kplat::NDIS_STATUS OnUnbindAdapter(kplat::NDIS_HANDLE unbindContext,
                                   kplat::NDIS_HANDLE protocolBindingContext);
void OnOpenAdapterComplete(kplat::NDIS_HANDLE protocolBindingContext, kplat::NDIS_STATUS status);
void OnCloseAdapterComplete(kplat::NDIS_HANDLE protocolBindingContext);

kplat::NDIS_STATUS CreateBinding(BindingContext* binding, kplat::NDIS_BIND_PARAMETERS* bindParameters,
                                 kplat::NDIS_HANDLE bindContext, const char16_t* adapterName,
                                 kplat::ULONG adapterNameLength);
void ShutdownBinding(BindingContext* binding);
void FreeBindingResources(BindingContext* binding);

// The first listed binding, in any state, whose device name is exactly these
// bytes; referenced. NULL when none.
BindingContext* LookupBindingByName(const void* name, kplat::SIZE_T nameLength);

// IOCTL_QUERY_BINDING: describes the index-th bound binding into `buffer`
// (at least 24 bytes, the index in its first 4).
kplat::NDIS_STATUS DescribeBinding(void* buffer, kplat::SIZE_T length, kplat::ULONG* information);

// The binding's state bits (0-3), read under its lock.
kplat::ULONG BindingStateOf(BindingContext* binding);

// Starts an operation on a bound binding (counted in PendingOps); false when
// the binding is not bound. Every started operation ends with CountPendingOpOff.
bool BeginPendingOp(BindingContext* binding);

kplat::ULONG ReadPowerState(BindingContext* binding);

// The status queue, serialised against its deletion at unbind.
void PurgeStatusQueue(BindingContext* binding);
void StartStatusQueue(BindingContext* binding);

}  // namespace wendrix
