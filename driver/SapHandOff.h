#pragma once
// Hand-off of received SAP announcements and deletions to stream discovery,
// which parses them at PASSIVE_LEVEL in a work item. Work items queued per
// binding are capped, so a flood of matching frames from the LAN cannot
// exhaust memory: frames over the cap are dropped, and the sender's next
// periodic announcement is handled normally.

#include "BindingContext.h"
#include "RxStreamDiscovery.h"
#include "UdpFrame.h"
#include "kplat/Kernel.h"

namespace wendrix {

constexpr kplat::LONG SAP_WORK_ITEM_LIMIT = 32;
constexpr kplat::ULONG SAP_WORK_ITEM_TAG = kplat::PoolTag("WSAP");

struct SapWorkItemRecord {
  kplat::PIO_WORKITEM WorkItem;
  BindingContext* Binding;  // referenced for the life of the record
  kplat::UCHAR SapFlags;    // SAP_FLAGS_ANNOUNCE or SAP_FLAGS_DELETE
  SapSender Sender;
  kplat::ULONG TextLength;
  char Text[1];  // TextLength bytes of the datagram from frame offset SAP_TEXT_OFFSET, then a NUL
};

// A datagram that matches no receive stream: queue SapWorkItem for it when it
// goes to the SAP group and port, its first byte is a SAP announcement or
// deletion and text follows offset 67.
void HandOffSapFrame(BindingContext* binding, const kplat::UCHAR* frame, const UdpFrame& udp);

// The work-item routine: parses the record's text and updates the binding's
// receive-stream table, then releases the record.
void SapWorkItem(kplat::PDEVICE_OBJECT deviceObject, void* context);

// Frees the work item, gives the record's place under the cap back, drops its
// binding reference and frees the record.
void ReleaseSapWorkItemRecord(SapWorkItemRecord* record);

}  // namespace wendrix
