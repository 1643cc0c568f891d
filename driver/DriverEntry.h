#pragma once
// Start and end of the driver: DriverEntry, the control device with its file
// callbacks, and unload.

#include "kplat/Kernel.h"

namespace wendrix {

struct BindingContext;

// The control device's per-file context: the binding the file has open.
struct FILE_OBJECT_CONTEXT {
  BindingContext* Binding;
};
static_assert(sizeof(FILE_OBJECT_CONTEXT) == 8);

FILE_OBJECT_CONTEXT* FileContextOf(kplat::WDFFILEOBJECT fileObject);

kplat::NTSTATUS DriverEntry(kplat::PDRIVER_OBJECT driverObject, kplat::PUNICODE_STRING registryPath);
kplat::NTSTATUS CreateControlDevice(kplat::WDFDRIVER driver, kplat::PWDFDEVICE_INIT deviceInit);

void OnFileCreate(kplat::WDFDEVICE device, kplat::WDFREQUEST request, kplat::WDFFILEOBJECT fileObject);
void OnFileCleanup(kplat::WDFFILEOBJECT fileObject);
void OnFileClose(kplat::WDFFILEOBJECT fileObject);
void OnReadWrite(kplat::WDFQUEUE queue, kplat::WDFREQUEST request, kplat::SIZE_T length);
void OnDriverUnload(kplat::WDFDRIVER driver);

void DeregisterProtocol();

}  // namespace wendrix
