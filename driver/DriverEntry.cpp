/*
 * Starts and stops the driver and follows each file on the control device from create to close.
 * DriverEntry prepares the globals, creates the framework driver and the control device, and only
 * then registers the NDIS protocol, whose callbacks can arrive from that moment on. A file starts
 * without a binding; cleanup and close both release one through LetFilesBindingGo, which the
 * attach gate keeps in turn with other changes of attachment. Unload withdraws the process notice
 * and then the protocol.
 */
#include "DriverEntry.h"

#include "BindingContext.h"
#include "BindingEvents.h"
#include "BindingLayer.h"
#include "ControlDispatch.h"
#include "ControlHandlers.h"
#include "DriverGlobals.h"
#include "FileBinding.h"
#include "LockRanks.h"
#include "OidRequest.h"
#include "ProcessExit.h"
#include "ReceivePath.h"
#include "StreamResources.h"
#include "TransmitPath.h"
#include "WendrixIoctl.h"

namespace wendrix {
namespace {

// 50 microseconds in 100 ns units; the request is never withdrawn.
constexpr kplat::ULONG kTimerResolution = 500;

kplat::NDIS_STATUS RegisterProtocol() {
  kplat::NDIS_PROTOCOL_DRIVER_CHARACTERISTICS pc{};
  // NDIS reads revision and size to learn the layout of the structure, so the two must change
  // together.
  pc.Header = {kplat::NDIS_OBJECT_TYPE_PROTOCOL_DRIVER_CHARACTERISTICS,
               kplat::NDIS_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_2,
               kplat::NDIS_SIZEOF_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_2};
  // Asks for the NDIS 6.80 contract. Members not assigned below stay zero from the initializer.
  pc.MajorNdisVersion = 6;
  pc.MinorNdisVersion = 80;
  kplat::RtlInitUnicodeString(&pc.Name, u"Wendrix");
  pc.BindAdapterHandlerEx = OnBindAdapter;
  pc.UnbindAdapterHandlerEx = OnUnbindAdapter;
  pc.OpenAdapterCompleteHandlerEx = OnOpenAdapterComplete;
  pc.CloseAdapterCompleteHandlerEx = OnCloseAdapterComplete;
  pc.NetPnPEventHandler = OnNetPnPEvent;
  pc.OidRequestCompleteHandler = OnOidRequestComplete;
  pc.StatusHandlerEx = OnStatus;
  pc.ReceiveNetBufferListsHandler = OnReceiveNetBufferLists;
  pc.SendNetBufferListsCompleteHandler = OnSendComplete;
  // NDIS writes the handle into the global, where DeregisterProtocol finds it.
  return kplat::NdisRegisterProtocolDriver(nullptr, &pc, &Globals.ProtocolHandle);
}

// Multicast reception off, parked status requests ended, binding detached and
// rings freed, unless a close request or the cleanup of the file has done it.
void LetFilesBindingGo(BindingContext* binding, kplat::WDFFILEOBJECT file) {
  // The attachment is tested inside the gate, so of several callers only the first does the work
  // and the rest find the file detached. The caller must hold its own reference, as the binding is
  // still used when the gate is left.
  EnterAttachGate(binding);
  if (IsAttachedTo(binding, file)) {
    SwitchMulticastOff(binding);
    PurgeStatusQueue(binding);
    DetachFile(binding, file);
    FreeStreamResources(binding);
  }
  LeaveAttachGate(binding);
}

}  // namespace

// The context is the space that fileAttributes.ContextSize in CreateControlDevice reserves with
// each file object.
FILE_OBJECT_CONTEXT* FileContextOf(kplat::WDFFILEOBJECT fileObject) {
  return static_cast<FILE_OBJECT_CONTEXT*>(kplat::WdfObjectGetTypedContext(kplat::WdfObject(fileObject)));
}

kplat::NTSTATUS DriverEntry(kplat::PDRIVER_OBJECT driverObject, kplat::PUNICODE_STRING registryPath) {
  if (driverObject == nullptr || registryPath == nullptr) return STATUS_FAILED_DRIVER_ENTRY;
  // Lock, lists and event have to be ready before RegisterProtocol, since adapters may be bound
  // while it is still running.
  kplat::KeInitializeSpinLock(&Globals.BindingListLock, LOCK_RANK_BINDING_LIST);
  Globals.DriverObject = driverObject;
  InitializeListHead(&Globals.Bindings);
  InitializeListHead(&Globals.LiveBindings);
  kplat::NdisInitializeEvent(&Globals.BindsCompleteEvent);
  kplat::ExSetTimerResolution(kTimerResolution, true);

  kplat::WDF_DRIVER_CONFIG config;
  kplat::WDF_DRIVER_CONFIG_INIT(&config, nullptr);
  // A non-PnP driver has no device-add callback, hence the null above; the control device is
  // created by hand below. The framework needs the unload callback to let such a driver be
  // unloaded.
  config.DriverInitFlags = kplat::WdfDriverInitNonPnpDriver;
  config.EvtDriverUnload = OnDriverUnload;
  kplat::WDFDRIVER driver = nullptr;
  kplat::NTSTATUS status = kplat::WdfDriverCreate(driverObject, registryPath, nullptr, &config, &driver);
  if (!NT_SUCCESS(status)) return status;

  kplat::UNICODE_STRING sddl;
  kplat::RtlInitUnicodeString(&sddl, CONTROL_DEVICE_SDDL);
  kplat::PWDFDEVICE_INIT deviceInit = kplat::WdfControlDeviceInitAllocate(driver, &sddl);
  if (deviceInit == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // deviceInit passes to CreateControlDevice, which frees it on failure, so it must not be used or
  // freed here afterwards.
  status = CreateControlDevice(driver, deviceInit);
  if (!NT_SUCCESS(status)) return status;

  if (RegisterProtocol() != NDIS_STATUS_SUCCESS) {
    // Does nothing when the failed registration left the handle null.
    DeregisterProtocol();
    return STATUS_UNSUCCESSFUL;
  }
  // Ring mappings of an exiting process are undone in it; without the notice
  // they go with the file's release instead.
  kplat::PsSetCreateProcessNotifyRoutineEx(OnProcessNotify, false);
  return STATUS_SUCCESS;
}

kplat::NTSTATUS CreateControlDevice(kplat::WDFDRIVER, kplat::PWDFDEVICE_INIT deviceInit) {
  // Direct I/O applies to reads and writes; how a device control is buffered follows from its
  // control code.
  kplat::WdfDeviceInitSetIoType(deviceInit, kplat::WdfDeviceIoDirect);
  kplat::UNICODE_STRING name;
  kplat::RtlInitUnicodeString(&name, CONTROL_DEVICE_NAME);
  kplat::NTSTATUS status = kplat::WdfDeviceInitAssignName(deviceInit, &name);
  if (!NT_SUCCESS(status)) {
    // Until WdfDeviceCreate succeeds, the init structure is the driver's to free.
    kplat::WdfDeviceInitFree(deviceInit);
    return status;
  }
  kplat::WDF_FILEOBJECT_CONFIG fileConfig;
  kplat::WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, OnFileCreate, OnFileClose, OnFileCleanup);
  kplat::WDF_OBJECT_ATTRIBUTES fileAttributes;
  kplat::WDF_OBJECT_ATTRIBUTES_INIT(&fileAttributes);
  fileAttributes.ContextSize = sizeof(FILE_OBJECT_CONTEXT);
  kplat::WdfDeviceInitSetFileObjectConfig(deviceInit, &fileConfig, &fileAttributes);

  kplat::WDFDEVICE device = nullptr;
  status = kplat::WdfDeviceCreate(&deviceInit, nullptr, &device);
  if (!NT_SUCCESS(status)) {
    // WdfDeviceCreate takes the pointer's address and sets it to null once the framework owns the
    // structure, so what is still set here has to be freed.
    if (deviceInit != nullptr) kplat::WdfDeviceInitFree(deviceInit);
    return status;
  }
  kplat::UNICODE_STRING link;
  kplat::RtlInitUnicodeString(&link, CONTROL_DEVICE_LINK);
  status = kplat::WdfDeviceCreateSymbolicLink(device, &link);
  if (!NT_SUCCESS(status)) return status;

  kplat::WDF_IO_QUEUE_CONFIG queueConfig;
  // Parallel dispatch lets several requests of one file run at once, which is why OnDeviceControl
  // takes a binding reference per call and uses the attach gate.
  kplat::WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, kplat::WdfIoQueueDispatchParallel);
  queueConfig.EvtIoRead = OnReadWrite;
  queueConfig.EvtIoWrite = OnReadWrite;
  queueConfig.EvtIoDeviceControl = OnDeviceControl;
  kplat::WDFQUEUE queue = nullptr;
  status = kplat::WdfIoQueueCreate(device, &queueConfig, nullptr, &queue);
  if (!NT_SUCCESS(status)) return status;

  // The framework delivers no I/O to a control device before this call, so the queue and its
  // callbacks must be in place first.
  kplat::WdfControlFinishInitializing(device);
  Globals.ControlDevice = device;
  Globals.ControlDeviceObject = kplat::WdfDeviceWdmGetDeviceObject(device);
  return STATUS_SUCCESS;
}

void OnFileCreate(kplat::WDFDEVICE, kplat::WDFREQUEST request, kplat::WDFFILEOBJECT fileObject) {
  // Requests on the new file see no binding until IOCTL_OPEN_DEVICE attaches one.
  FileContextOf(fileObject)->Binding = nullptr;
  kplat::WdfRequestComplete(request, STATUS_SUCCESS);
}

// Runs when the last handle is closed, while requests of the file may still be in progress. It
// therefore works on a reference of its own, and they keep theirs.
void OnFileCleanup(kplat::WDFFILEOBJECT fileObject) {
  BindingContext* binding = ReferenceFileBinding(fileObject);
  if (binding == nullptr) return;
  LetFilesBindingGo(binding, fileObject);
  DerefBinding(binding);
}

void OnFileClose(kplat::WDFFILEOBJECT fileObject) {
  // Close follows once the file's requests are finished, so none of them can attach a binding
  // after this.
  BindingContext* binding = TakeFileBinding(fileObject);
  if (binding == nullptr) return;
  // An open that waited for the binding while the cleanup ran attached it
  // afterwards; no handle is left to close it.
  LetFilesBindingGo(binding, fileObject);
  DerefBinding(binding);
}

void OnReadWrite(kplat::WDFQUEUE, kplat::WDFREQUEST request, kplat::SIZE_T) {
  // Completes at once with zero bytes; without these callbacks the framework would fail reads and
  // writes.
  kplat::WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
}

void OnDriverUnload(kplat::WDFDRIVER) {
  // Withdrawn first, so that no process exit is reported while the protocol is being taken down,
  // or after the driver's code has gone.
  kplat::PsSetCreateProcessNotifyRoutineEx(OnProcessNotify, true);
  DeregisterProtocol();
  Globals.ControlDevice = nullptr;
  Globals.ControlDeviceObject = nullptr;
}

void DeregisterProtocol() {
  kplat::NDIS_HANDLE handle = Globals.ProtocolHandle;
  if (handle == nullptr) return;
  // Cleared before the call so that a second call returns at the test above. NDIS unbinds the
  // remaining adapters during deregistration, so the unbind callbacks still run here and need the
  // other globals intact.
  Globals.ProtocolHandle = nullptr;
  kplat::NdisDeregisterProtocolDriver(handle);
}

}  // namespace wendrix
