#pragma once
// What NDIS tells a binding after it is bound: PnP events (power, pause,
// restart, binds complete) and status indications, which also complete the
// next parked IOCTL_WAIT_STATUS_INDICATION.

#include "kplat/Kernel.h"

namespace wendrix {

struct BindingContext;

kplat::NDIS_STATUS OnNetPnPEvent(kplat::NDIS_HANDLE protocolBindingContext,
                                 kplat::NET_PNP_EVENT_NOTIFICATION* netPnPEvent);
void OnStatus(kplat::NDIS_HANDLE protocolBindingContext, kplat::NDIS_STATUS_INDICATION* statusIndication);
void DeliverStatusToUser(BindingContext* binding, kplat::NDIS_STATUS code, const void* buffer,
                         kplat::ULONG size);

}  // namespace wendrix
