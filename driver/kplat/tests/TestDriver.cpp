/*
 * A small framework driver that lets tests provoke chosen behaviour from the user side.
 * TestDriverEntry creates a named control device with a parallel default queue and a manual queue
 * for parked requests. Requests arrive at OnDeviceControl, where the control code selects what
 * happens: echoing, parking, purging, blocking, or completing twice or not at all. The callbacks
 * count into g_testDriver, which tests read directly and each load resets, while g_parked and
 * g_taken carry handles from one request to a later one.
 */
#include "TestDriver.h"

#include <cstring>
#include <utility>

namespace kplat::testing {

TestDriverState g_testDriver;

namespace {

using namespace wendrix;  // NOLINT(google-build-using-namespace)

// Lives in the context space that the framework attaches to each file object, sized by ContextSize
// in TestDriverEntry.
struct FileContext {
  ULONG64 opens;  // 0 once the file is closed
};

FileContext* ContextOf(WDFFILEOBJECT file) {
  return static_cast<FileContext*>(WdfObjectGetTypedContext(WdfObject(file)));
}

WDFQUEUE g_parked = nullptr;
// The request held between CODE_TAKE and CODE_GIVE.
WDFREQUEST g_taken = nullptr;
// Full access for the system, read, write and execute for administrators, read and write for
// everyone, and read for restricted code.
const char16_t kSddl[] = u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)";
const char16_t kName[] = u"\\Device\\KplatTest";
// This link is what lets user code open the device as \\.\KplatTest.
const char16_t kLink[] = u"\\??\\KplatTest";

void OnCreate(WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT file) {
  // The running number starts at 1, so an open file never holds the 0 that marks a closed one.
  ContextOf(file)->opens = ++g_testDriver.creates;
  WdfRequestComplete(request, STATUS_SUCCESS);
}

void OnCleanup(WDFFILEOBJECT) {
  ++g_testDriver.cleanups;
  g_testDriver.cleanupProcessId = reinterpret_cast<ULONG_PTR>(PsGetProcessId(PsGetCurrentProcess()));
}

void OnClose(WDFFILEOBJECT file) {
  // Lets OnDeviceControl recognise a request that arrives after the close.
  ContextOf(file)->opens = 0;
  ++g_testDriver.closes;
}

void OnReadWrite(WDFQUEUE, WDFREQUEST request, SIZE_T) { WdfRequestComplete(request, STATUS_SUCCESS); }

void OnUnload(WDFDRIVER) { ++g_testDriver.unloads; }

// Most codes complete their request before returning. CODE_PARK hands it to the manual queue,
// CODE_NEVER leaves it pending, and CODE_TWICE completes it a second time, against the framework's
// rule of one completion per request.
void OnDeviceControl(WDFQUEUE, WDFREQUEST request, SIZE_T outputLength, SIZE_T inputLength, ULONG code) {
  void* in = nullptr;
  void* out = nullptr;
  SIZE_T length = 0;
  if (ContextOf(WdfRequestGetFileObject(request))->opens == 0) ++g_testDriver.requestsAfterClose;
  switch (code) {
    case CODE_ECHO: {
      NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 4, &in, nullptr);
      if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(request, 4, &out, &length);
      if (!NT_SUCCESS(status)) return WdfRequestComplete(request, status);
      // Copies no more than the shorter buffer holds. With buffered I/O both pointers can refer to
      // the same memory, which memmove tolerates.
      std::memmove(out, in, inputLength < length ? inputLength : length);
      return WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, inputLength);
    }
    case CODE_REPLY: {
      // The nine input bytes are the status to return (0 to 3), the information value (4 to 7) and
      // a fill byte (8). They are copied out before the output is filled, because the two buffers
      // may be the same memory. A request without an output buffer still completes; only the fill
      // is skipped.
      NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 9, &in, nullptr);
      if (!NT_SUCCESS(status)) return WdfRequestComplete(request, status);
      ULONG reply[2];
      UCHAR fill;
      std::memcpy(reply, in, 8);
      std::memcpy(&fill, static_cast<char*>(in) + 8, 1);
      if (NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 1, &out, &length)))
        std::memset(out, fill, length);
      return WdfRequestCompleteWithInformation(request, static_cast<NTSTATUS>(reply[0]), reply[1]);
    }
    // Succeeds only if the output buffer is the system buffer itself, and reports the larger of
    // the two lengths.
    case CODE_PEEK: {
      void* system = WdfRequestWdmGetSystemBuffer(request);
      const SIZE_T size = inputLength > outputLength ? inputLength : outputLength;
      if (NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 1, &out, &length)) && system == out) {
        return WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, size);
      }
      return WdfRequestComplete(request, STATUS_UNSUCCESSFUL);
    }
    case CODE_PARK: {
      const NTSTATUS status = WdfRequestForwardToIoQueue(request, g_parked);
      // After a successful forward the queue owns the request, so it is completed here only when
      // forwarding failed.
      if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
      return;
    }
    // Completes two requests on success: the next parked one and the releasing one. With nothing
    // parked, the caller gets the queue's failure status.
    case CODE_RELEASE: {
      WDFREQUEST parked = nullptr;
      const NTSTATUS status = WdfIoQueueRetrieveNextRequest(g_parked, &parked);
      if (NT_SUCCESS(status)) WdfRequestCompleteWithInformation(parked, STATUS_SUCCESS, 0);
      return WdfRequestComplete(request, status);
    }
    case CODE_PURGE: {
      WdfIoQueuePurgeSynchronously(g_parked);
      // A purged queue refuses requests until it is started again. Empty input or a nonzero first
      // byte restarts it; a first byte of zero leaves it purged, so that later parking fails.
      const bool restart =
          inputLength == 0 || (NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 1, &in, nullptr)) &&
                               *static_cast<UCHAR*>(in) != 0);
      if (restart) {
        WdfIoQueueStart(g_parked);
      }
      return WdfRequestComplete(request, STATUS_SUCCESS);
    }
    // Replies with two 64-bit values, the requestor's process id and 1 or 0 for administrator,
    // hence the 16 bytes.
    case CODE_WHO: {
      const NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, 16, &out, nullptr);
      if (!NT_SUCCESS(status)) return WdfRequestComplete(request, status);
      PEPROCESS process = WdfRequestGetRequestorProcess(request);
      const ULONG64 who[2] = {reinterpret_cast<ULONG64>(PsGetProcessId(process)),
                              SeTokenIsAdmin(process) ? 1u : 0u};
      std::memcpy(out, who, sizeof(who));
      return WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof(who));
    }
    case CODE_DELETE:
      // Clears the global before the deletion, so the stale handle is not kept. Only the next load
      // creates a queue again.
      WdfObjectDelete(WdfObject(std::exchange(g_parked, nullptr)));
      return WdfRequestComplete(request, STATUS_SUCCESS);
    case CODE_TAKE:
      return WdfRequestComplete(request, WdfIoQueueRetrieveNextRequest(g_parked, &g_taken));
    case CODE_GIVE:
      WdfRequestComplete(std::exchange(g_taken, nullptr), STATUS_SUCCESS);
      return WdfRequestComplete(request, STATUS_SUCCESS);
    case CODE_TWICE:
      WdfRequestComplete(request, STATUS_SUCCESS);
      return WdfRequestComplete(request, STATUS_SUCCESS);
    case CODE_NEVER:
      return;
    case CODE_SET_EVENT: {
      NTSTATUS status = WdfRequestRetrieveInputBuffer(request, 8, &in, &length);
      if (!NT_SUCCESS(status)) return WdfRequestComplete(request, status);
      ULONG64 handle;
      std::memcpy(&handle, in, 8);
      void* event = nullptr;
      // The handle value belongs to the calling process, so this has to run in that process's
      // context. UserMode makes the lookup apply the caller's access rights. The reference keeps
      // the event alive while it is set, even if the caller closes the handle meanwhile, and is
      // dropped right after.
      status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(handle), EVENT_MODIFY_STATE,
                                         ExEventObjectType, UserMode, &event, nullptr);
      if (NT_SUCCESS(status)) {
        KeSetEvent(static_cast<KEVENT*>(event), 1, false);
        ObDereferenceObject(event);
      }
      return WdfRequestComplete(request, status);
    }
    case CODE_BLOCK: {
      const int now = ++g_testDriver.blocked;
      // Raises the recorded maximum to now unless it is already as high. With seen = 1 and now = 3
      // it tries to store 3; a failed exchange reloads seen, and the loop ends early if another
      // thread has stored 3 or more.
      for (int seen = g_testDriver.maxBlocked;
           seen < now && !g_testDriver.maxBlocked.compare_exchange_weak(seen, now);) {
      }
      // Waits without a timeout. The event is a notification event, so one set releases all
      // blocked requests and also those that come later.
      KeWaitForSingleObject(&g_testDriver.release, Executive, KernelMode, false, nullptr);
      --g_testDriver.blocked;
      return WdfRequestComplete(request, STATUS_SUCCESS);
    }
    default:
      return WdfRequestComplete(request, STATUS_NOT_SUPPORTED);
  }
}

}  // namespace

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  // Each load counts afresh, also when one process runs every test in turn.
  for (auto* counter :
       {&g_testDriver.creates, &g_testDriver.cleanups, &g_testDriver.closes, &g_testDriver.unloads,
        &g_testDriver.blocked, &g_testDriver.maxBlocked, &g_testDriver.requestsAfterClose}) {
    counter->store(0);
  }
  g_testDriver.cleanupProcessId = 0;
  KeInitializeEvent(&g_testDriver.release, NotificationEvent, false);
  WDF_DRIVER_CONFIG config;
  // No device-add callback, because a non-PnP driver creates its control device itself, below.
  WDF_DRIVER_CONFIG_INIT(&config, nullptr);
  config.DriverInitFlags = WdfDriverInitNonPnpDriver;
  config.EvtDriverUnload = OnUnload;
  WDFDRIVER driver;
  NTSTATUS status = WdfDriverCreate(driverObject, registryPath, nullptr, &config, &driver);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING sddl, name, link;
  RtlInitUnicodeString(&sddl, kSddl);
  RtlInitUnicodeString(&name, kName);
  RtlInitUnicodeString(&link, kLink);
  PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(driver, &sddl);
  if (init == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Applies to reads and writes; for control requests the transfer method is part of the control
  // code.
  WdfDeviceInitSetIoType(init, WdfDeviceIoDirect);
  WdfDeviceInitAssignName(init, &name);
  WDF_FILEOBJECT_CONFIG fileConfig;
  WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, OnCreate, OnClose, OnCleanup);
  WDF_OBJECT_ATTRIBUTES fileAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&fileAttributes);
  fileAttributes.ContextSize = sizeof(FileContext);
  WdfDeviceInitSetFileObjectConfig(init, &fileConfig, &fileAttributes);
  WDFDEVICE device;
  status = WdfDeviceCreate(&init, nullptr, &device);
  if (!NT_SUCCESS(status)) {
    // The init structure stays the driver's to free until a device has been created from it.
    WdfDeviceInitFree(init);
    return status;
  }
  status = WdfDeviceCreateSymbolicLink(device, &link);
  if (!NT_SUCCESS(status)) return status;
  WDF_IO_QUEUE_CONFIG queueConfig;
  // Parallel dispatch lets other requests through while a CODE_BLOCK handler is waiting; a
  // sequential queue would hold them back until it completes.
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
  queueConfig.EvtIoDeviceControl = OnDeviceControl;
  queueConfig.EvtIoRead = OnReadWrite;
  queueConfig.EvtIoWrite = OnReadWrite;
  WDFQUEUE queue;
  status = WdfIoQueueCreate(device, &queueConfig, nullptr, &queue);
  if (!NT_SUCCESS(status)) return status;
  WDF_IO_QUEUE_CONFIG manualConfig;
  WDF_IO_QUEUE_CONFIG_INIT(&manualConfig, WdfIoQueueDispatchManual);
  WDF_OBJECT_ATTRIBUTES queueAttributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&queueAttributes);
  // Ties the queue's lifetime to the device, which deletes its child objects along with itself.
  queueAttributes.ParentObject = WdfObject(device);
  status = WdfIoQueueCreate(device, &manualConfig, &queueAttributes, &g_parked);
  if (!NT_SUCCESS(status)) return status;
  // Comes last because the control device accepts no requests before this call, so both queues
  // exist when the first one arrives.
  WdfControlFinishInitializing(device);
  return STATUS_SUCCESS;
}

}  // namespace kplat::testing
