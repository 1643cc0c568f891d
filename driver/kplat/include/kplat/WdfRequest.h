#pragma once
// Framework requests. Control requests use METHOD_BUFFERED: one system
// buffer of max(input, output) bytes holds the input and, after completion,
// the reply; its unused part is zero. A request must be completed exactly once.

#include "kplat/Process.h"
#include "kplat/WdfObject.h"

namespace kplat {

void WdfRequestComplete(WDFREQUEST request, NTSTATUS status);
void WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
void WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information);
ULONG_PTR WdfRequestGetInformation(WDFREQUEST request);

// The system buffer with the input length, or the output length; a length
// below minimumRequired (or 0) fails with STATUS_BUFFER_TOO_SMALL.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, SIZE_T minimumRequired, void** buffer,
                                       SIZE_T* length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, SIZE_T minimumRequired, void** buffer,
                                        SIZE_T* length);

// The IRP's system buffer (AssociatedIrp.SystemBuffer); nullptr when the
// request has neither input nor output.
void* WdfRequestWdmGetSystemBuffer(WDFREQUEST request);

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request);

// The process that sent the request (IoGetRequestorProcess on its IRP).
PEPROCESS WdfRequestGetRequestorProcess(WDFREQUEST request);

}  // namespace kplat
