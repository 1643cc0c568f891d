#pragma once
// I/O work items: run a routine later at PASSIVE_LEVEL in a system thread.

#include "kplat/Base.h"

namespace kplat {

struct DEVICE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
struct IO_WORKITEM;
using PIO_WORKITEM = IO_WORKITEM*;

enum WORK_QUEUE_TYPE : ULONG { CriticalWorkQueue = 0, DelayedWorkQueue = 1 };
using PIO_WORKITEM_ROUTINE = void (*)(PDEVICE_OBJECT deviceObject, void* context);

// nullptr when out of memory. The item may be queued again once its routine ran.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject);
void IoFreeWorkItem(PIO_WORKITEM item);
void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queueType,
                     void* context);

}  // namespace kplat
