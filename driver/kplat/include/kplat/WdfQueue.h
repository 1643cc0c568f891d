#pragma once
// Framework I/O queues. A parallel queue presents control requests in the
// caller's thread, several at once; a manual queue parks requests until the
// driver retrieves them. A purge cancels parked requests (STATUS_CANCELLED)
// and refuses new ones until the queue is started again.

#include "kplat/WdfObject.h"

namespace kplat {

enum WDF_IO_QUEUE_DISPATCH_TYPE : ULONG {
  WdfIoQueueDispatchInvalid = 0,
  WdfIoQueueDispatchSequential = 1,
  WdfIoQueueDispatchParallel = 2,
  WdfIoQueueDispatchManual = 3,
};

using EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL = void (*)(WDFQUEUE queue, WDFREQUEST request,
                                                    SIZE_T outputBufferLength, SIZE_T inputBufferLength,
                                                    ULONG ioControlCode);
using EVT_WDF_IO_QUEUE_IO_READ = void (*)(WDFQUEUE queue, WDFREQUEST request, SIZE_T length);
using EVT_WDF_IO_QUEUE_IO_WRITE = void (*)(WDFQUEUE queue, WDFREQUEST request, SIZE_T length);

struct WDF_IO_QUEUE_CONFIG {
  WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
  WDF_TRI_STATE PowerManaged;
  bool DefaultQueue;
  ULONG NumberOfPresentedRequests;  // parallel queues; 0 = no limit
  EVT_WDF_IO_QUEUE_IO_READ EvtIoRead;
  EVT_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
  EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
};

inline void WDF_IO_QUEUE_CONFIG_INIT(WDF_IO_QUEUE_CONFIG* config, WDF_IO_QUEUE_DISPATCH_TYPE dispatchType) {
  *config = {};
  config->DispatchType = dispatchType;
  config->PowerManaged = WdfUseDefault;
}

inline void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(WDF_IO_QUEUE_CONFIG* config,
                                                   WDF_IO_QUEUE_DISPATCH_TYPE dispatchType) {
  WDF_IO_QUEUE_CONFIG_INIT(config, dispatchType);
  config->DefaultQueue = true;
}

// queueAttributes->ParentObject may name the device (the default parent).
NTSTATUS WdfIoQueueCreate(WDFDEVICE device, const WDF_IO_QUEUE_CONFIG* config,
                          const WDF_OBJECT_ATTRIBUTES* queueAttributes, WDFQUEUE* queue);

// Parks a request in a manual queue; fails with STATUS_INVALID_DEVICE_STATE
// while the queue is purged.
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE destinationQueue);
// First parked request, first served; STATUS_NO_MORE_ENTRIES when none.
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* outRequest);
// Cancels every parked request and waits until requests retrieved from the
// queue have completed; at PASSIVE_LEVEL.
void WdfIoQueuePurgeSynchronously(WDFQUEUE queue);
void WdfIoQueueStart(WDFQUEUE queue);

}  // namespace kplat
