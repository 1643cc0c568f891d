#include "SapHandOff.h"

#include <cstddef>

#include "DriverGlobals.h"
#include "ReceivePath.h"

namespace wendrix {

using namespace kplat;

void HandOffSapFrame(BindingContext* binding, const UCHAR* frame, ULONG length) {
  if (length <= SAP_TEXT_OFFSET) return;
  const UCHAR flags = frame[FRAME_SAP_FLAGS];
  if (flags != SAP_FLAGS_ANNOUNCE && flags != SAP_FLAGS_DELETE) return;
  if (InterlockedIncrement(&binding->QueuedSapWorkItems) > SAP_WORK_ITEM_LIMIT) {
    InterlockedDecrement(&binding->QueuedSapWorkItems);
    return;
  }
  const ULONG textLength = length - SAP_TEXT_OFFSET;
  auto* record = static_cast<SapWorkItemRecord*>(
      PoolAlloc(offsetof(SapWorkItemRecord, Text) + SIZE_T{textLength} + 1, SAP_WORK_ITEM_TAG));
  PIO_WORKITEM item = record != nullptr ? IoAllocateWorkItem(Globals.ControlDeviceObject) : nullptr;
  if (item == nullptr) {
    if (record != nullptr) PoolFree(record, SAP_WORK_ITEM_TAG);
    InterlockedDecrement(&binding->QueuedSapWorkItems);
    return;
  }
  RefBinding(binding);
  record->WorkItem = item;
  record->Binding = binding;
  record->SapFlags = flags;
  record->TextLength = textLength;
  RtlCopyMemory(record->Text, frame + SAP_TEXT_OFFSET, textLength);
  record->Text[textLength] = '\0';
  IoQueueWorkItem(item, SapWorkItem, DelayedWorkQueue, record);
}

void ReleaseSapWorkItemRecord(SapWorkItemRecord* record) {
  BindingContext* binding = record->Binding;
  IoFreeWorkItem(record->WorkItem);
  PoolFree(record, SAP_WORK_ITEM_TAG);
  InterlockedDecrement(&binding->QueuedSapWorkItems);
  DerefBinding(binding);
}

}  // namespace wendrix
