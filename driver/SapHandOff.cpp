/*
 * Filters datagrams down to SAP announcements and deletions, copies each into a pool record and
 * queues a work item for it. HandOffSapFrame takes a place under the cap, a record, a work item
 * and a binding reference; ReleaseSapWorkItemRecord gives back all four, so it has to run exactly
 * once per queued record.
 */
#include "SapHandOff.h"

#include <cstddef>

#include "ByteOrder.h"
#include "DriverGlobals.h"
#include "ReceivePath.h"

namespace wendrix {

using namespace kplat;

void HandOffSapFrame(BindingContext* binding, const UCHAR* frame, const UdpFrame& udp) {
  if (udp.Destination != SAP_GROUP || udp.DestinationPort != SAP_PORT) return;
  const ULONG end = FRAME_UDP_PAYLOAD + udp.PayloadLength;
  // Past this test `end` exceeds SAP_TEXT_OFFSET, so the text length below is at least 1 and
  // cannot wrap.
  if (end <= SAP_TEXT_OFFSET) return;
  const UCHAR flags = frame[FRAME_SAP_FLAGS];
  if (flags != SAP_FLAGS_ANNOUNCE && flags != SAP_FLAGS_DELETE) return;
  // Counting before testing lets concurrent callers each judge their own number: the 32nd passes,
  // the 33rd gives its place back.
  if (InterlockedIncrement(&binding->QueuedSapWorkItems) > SAP_WORK_ITEM_LIMIT) {
    InterlockedDecrement(&binding->QueuedSapWorkItems);
    return;
  }
  const ULONG textLength = end - SAP_TEXT_OFFSET;
  auto* record = static_cast<SapWorkItemRecord*>(
      PoolAlloc(offsetof(SapWorkItemRecord, Text) + SIZE_T{textLength} + 1, SAP_WORK_ITEM_TAG));
  PIO_WORKITEM item = record != nullptr ? IoAllocateWorkItem(Globals.ControlDeviceObject) : nullptr;
  if (item == nullptr) {
    if (record != nullptr) PoolFree(record, SAP_WORK_ITEM_TAG);
    InterlockedDecrement(&binding->QueuedSapWorkItems);
    return;
  }
  // The reference must precede the queueing, since the routine may run and release the record
  // before IoQueueWorkItem returns.
  RefBinding(binding);
  record->WorkItem = item;
  record->Binding = binding;
  record->SapFlags = flags;
  record->Sender = SapSender{LoadBe32(frame + FRAME_SAP_ORIGIN), LoadBe16(frame + FRAME_SAP_MESSAGE_ID_HASH)};
  record->TextLength = textLength;
  RtlCopyMemory(record->Text, frame + SAP_TEXT_OFFSET, textLength);
  record->Text[textLength] = '\0';
  IoQueueWorkItem(item, SapWorkItem, DelayedWorkQueue, record);
}

void ReleaseSapWorkItemRecord(SapWorkItemRecord* record) {
  // Read out before the record is freed. The reference goes last because the counter lives in the
  // binding.
  BindingContext* binding = record->Binding;
  IoFreeWorkItem(record->WorkItem);
  PoolFree(record, SAP_WORK_ITEM_TAG);
  InterlockedDecrement(&binding->QueuedSapWorkItems);
  DerefBinding(binding);
}

}  // namespace wendrix
