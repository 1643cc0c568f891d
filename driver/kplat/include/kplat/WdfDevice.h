#pragma once
// The framework driver (non-PnP) and its control device: name, symbolic
// link, security descriptor, I/O type and the file-object callbacks. Cleanup
// runs when the last handle of a file (duplicates included) is closed; close
// follows when no request of the file remains.

#include "kplat/WdfObject.h"
#include "kplat/WorkItem.h"

namespace kplat {

using EVT_WDF_DRIVER_DEVICE_ADD = NTSTATUS (*)(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
using EVT_WDF_DRIVER_UNLOAD = void (*)(WDFDRIVER driver);

enum WdfDriverInitFlags : ULONG { WdfDriverInitNonPnpDriver = 0x1 };

struct WDF_DRIVER_CONFIG {
  EVT_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;  // nullptr for a non-PnP driver
  EVT_WDF_DRIVER_UNLOAD EvtDriverUnload;
  ULONG DriverInitFlags;
  ULONG DriverPoolTag;
};

inline void WDF_DRIVER_CONFIG_INIT(WDF_DRIVER_CONFIG* config, EVT_WDF_DRIVER_DEVICE_ADD deviceAdd) {
  *config = {};
  config->EvtDriverDeviceAdd = deviceAdd;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath,
                         const WDF_OBJECT_ATTRIBUTES* driverAttributes, const WDF_DRIVER_CONFIG* driverConfig,
                         WDFDRIVER* driver);

// Initialisation record of a control device with its security descriptor
// (SDDL, kept as given). nullptr when out of memory.
PWDFDEVICE_INIT WdfControlDeviceInitAllocate(WDFDRIVER driver, const UNICODE_STRING* sddlString);
// Frees a record that no device took over.
void WdfDeviceInitFree(PWDFDEVICE_INIT deviceInit);

enum WDF_DEVICE_IO_TYPE : ULONG {
  WdfDeviceIoUndefined = 0,
  WdfDeviceIoNeither = 1,
  WdfDeviceIoBuffered = 2,
  WdfDeviceIoDirect = 3,
};
void WdfDeviceInitSetIoType(PWDFDEVICE_INIT deviceInit, WDF_DEVICE_IO_TYPE ioType);
NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT deviceInit, const UNICODE_STRING* deviceName);

using EVT_WDF_DEVICE_FILE_CREATE = void (*)(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT fileObject);
using EVT_WDF_FILE_CLOSE = void (*)(WDFFILEOBJECT fileObject);
using EVT_WDF_FILE_CLEANUP = void (*)(WDFFILEOBJECT fileObject);

enum WDF_FILEOBJECT_CLASS : ULONG { WdfFileObjectInvalid = 0, WdfFileObjectWdfCannotUseFsContexts = 4 };

struct WDF_FILEOBJECT_CONFIG {
  EVT_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
  EVT_WDF_FILE_CLOSE EvtFileClose;
  EVT_WDF_FILE_CLEANUP EvtFileCleanup;
  WDF_TRI_STATE AutoForwardCleanupClose;
  WDF_FILEOBJECT_CLASS FileObjectClass;
};

inline void WDF_FILEOBJECT_CONFIG_INIT(WDF_FILEOBJECT_CONFIG* config, EVT_WDF_DEVICE_FILE_CREATE create,
                                       EVT_WDF_FILE_CLOSE close, EVT_WDF_FILE_CLEANUP cleanup) {
  *config = {create, close, cleanup, WdfUseDefault, WdfFileObjectWdfCannotUseFsContexts};
}

// fileAttributes->ContextSize gives every file object a zeroed context.
void WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT deviceInit,
                                      const WDF_FILEOBJECT_CONFIG* fileObjectConfig,
                                      const WDF_OBJECT_ATTRIBUTES* fileObjectAttributes);

// On success the device owns the record and *deviceInit becomes nullptr.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* deviceInit, const WDF_OBJECT_ATTRIBUTES* deviceAttributes,
                         WDFDEVICE* device);
NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, const UNICODE_STRING* symbolicLinkName);
void WdfControlFinishInitializing(WDFDEVICE device);
PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE device);

}  // namespace kplat
