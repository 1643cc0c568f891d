#pragma once
// Framework object handles and their attributes (parent and context size).

#include "kplat/Base.h"

namespace kplat {

struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PUNICODE_STRING = UNICODE_STRING*;
using DRIVER_INITIALIZE = NTSTATUS(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

struct WDFOBJECT__;
struct WDFDRIVER__;
struct WDFDEVICE__;
struct WDFQUEUE__;
struct WDFREQUEST__;
struct WDFFILEOBJECT__;
struct WDFDEVICE_INIT;
using WDFOBJECT = WDFOBJECT__*;
using WDFDRIVER = WDFDRIVER__*;
using WDFDEVICE = WDFDEVICE__*;
using WDFQUEUE = WDFQUEUE__*;
using WDFREQUEST = WDFREQUEST__*;
using WDFFILEOBJECT = WDFFILEOBJECT__*;
using PWDFDEVICE_INIT = WDFDEVICE_INIT*;

template <typename Handle>
inline WDFOBJECT WdfObject(Handle handle) {
  return reinterpret_cast<WDFOBJECT>(handle);
}

struct WDF_OBJECT_ATTRIBUTES {
  WDFOBJECT ParentObject;
  SIZE_T ContextSize;  // bytes of zeroed context the object carries
};

inline void WDF_OBJECT_ATTRIBUTES_INIT(WDF_OBJECT_ATTRIBUTES* attributes) { *attributes = {}; }

// Context of an object created with a non-zero ContextSize, else nullptr.
void* WdfObjectGetTypedContext(WDFOBJECT handle);

// Deletes a queue, cancelling the requests parked in it (queues are the only
// objects the driver deletes itself).
void WdfObjectDelete(WDFOBJECT object);

enum WDF_TRI_STATE : ULONG { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 };

}  // namespace kplat
