#pragma once
// One bound adapter: the binding state that the data path needs and the
// streaming state (rings, stream tables, transmit packets, positions).
//
// Locks, in the order they may nest (LockRanks.h):
//   DataPathLock    the receive path holds it for the whole step of a frame
//                   (placement, publication, signal, transmit clock); every
//                   passive-level writer of the state that step reads takes it
//                   (packet configuration, TxEnable, stream table changes,
//                   send-ring reset, ring reset, event swap, release of the
//                   rings, pause), and none holds it for longer than a step
//                   may take. Send completion never takes it.
//   StreamTableLock the receive-stream table's announced fields against
//                   readers that do not hold the data-path lock.
//   RingState::Lock allocation, clearing and the mapping table of one ring.
//   TxEnableLock    TxEnable.
//   Lock            Flags, PendingOps, DrainEvent, RunState.
// RingMapGate (a synchronisation event) serialises the passive-level user
// mappings of both rings with their release; it is never waited on while a
// spin lock is held. AttachGate (likewise) serialises attaching the binding to
// a file with detaching it (open, close, cleanup); it is taken before any other
// gate or lock.

#include "ListEntry.h"
#include "RingView.h"
#include "StreamSlots.h"
#include "WendrixConstants.h"
#include "WendrixRecords.h"
#include "kplat/Kernel.h"

namespace wendrix {

enum AdapterRunState : kplat::ULONG {
  RUN_STATE_NEW = 0,
  RUN_STATE_RUNNING = 1,
  RUN_STATE_PAUSING = 2,
  RUN_STATE_PAUSED = 3,
  RUN_STATE_UNBINDING = 5,
};

// Processes that may hold their own mapping of one ring at the same time.
constexpr kplat::ULONG RING_MAX_USER_MAPPINGS = 4;

struct RingUserMapping {
  kplat::PEPROCESS Process;  // referenced while the mapping exists; nullptr = entry free
  kplat::PMDL Mdl;
  void* UserAddress;  // valid only in Process
};

struct RingState {
  kplat::UCHAR* Memory;  // RingHeader + slots; nullptr when the binding has no such ring
  kplat::ULONG SlotCount;
  kplat::ULONG SlotSize;
  kplat::KSPIN_LOCK Lock;
  RingUserMapping Mappings[RING_MAX_USER_MAPPINGS];
};

struct TxPacketSet;

struct BindingContext {
  // Binding state (its life cycle belongs to the binding layer).
  ListEntry Link;      // DriverGlobals::Bindings, from bind until shutdown
  ListEntry LiveLink;  // DriverGlobals::LiveBindings, from bind until the last reference
  volatile kplat::LONG RefCount;
  kplat::ULONG Flags;
  kplat::NDIS_HANDLE BindingHandle;
  kplat::NDIS_HANDLE NblPool;
  AdapterRunState RunState;
  kplat::KEVENT* DrainEvent;
  kplat::KSPIN_LOCK Lock;
  kplat::LONG PendingOps;
  PacketConfig Config;
  kplat::UCHAR TxTemplate[RTP_FRAME_HEADER_SIZE];
  kplat::ULONG SourceAddress;  // host order
  kplat::KSPIN_LOCK TxEnableLock;
  kplat::UCHAR TxEnable;
  kplat::UCHAR MulticastEnable;
  kplat::UCHAR AuxFlag;
  kplat::KEVENT* UserEvent;            // referenced receive event of the streaming process
  kplat::WDFFILEOBJECT FileObject;     // the file that has the binding attached, else NULL
  volatile kplat::LONG PowerState;     // of the last set-power event; D0 from the open
  kplat::NDIS_EVENT PoweredUpEvent;    // signalled while the adapter is at full power
  kplat::UNICODE_STRING DeviceName;    // from bind, with a zero u16 after it; key of the lookup
  kplat::UNICODE_STRING FriendlyName;  // the adapter's instance name; empty when unknown
  kplat::NDIS_STATUS OpenCloseStatus;
  kplat::NDIS_EVENT OpenCloseEvent;
  kplat::WDFQUEUE StatusQueue;    // parked IOCTL_WAIT_STATUS_INDICATION requests
  kplat::KEVENT StatusQueueGate;  // serialises the queue's purge and start with its deletion
  kplat::KEVENT AttachGate;       // one open, close, cleanup or binding change at a time

  // Streaming state.
  kplat::KSPIN_LOCK DataPathLock;
  kplat::KSPIN_LOCK StreamTableLock;
  kplat::KEVENT RingMapGate;
  RingState RxRing;
  RingState TxRing;
  RxStreamSlot RxStreams[MAX_RX_STREAMS];
  TxStreamSlot TxStreams[MAX_TX_STREAMS];
  // The most advanced receive position reached since the ring was made or
  // reset. Every slot of a position in (RxOpenedPosition - RING_SLOT_COUNT,
  // RxOpenedPosition] was cleared in full when that position was reached, so
  // it holds silence or what arrived for that very position.
  kplat::ULONG64 RxOpenedPosition;
  kplat::UCHAR RingsClearing;  // IOCTL_RESET_RINGS is zeroing the rings: frames leave them alone
  kplat::ULONG64 TxConsumerPosition;
  kplat::ULONG TxBacklogTarget;   // slots of one ASIO buffer
  kplat::ULONG TxReserve;         // slots held beyond it (TxSchedule.h)
  kplat::UCHAR TxReserveReached;  // 0 from a restart of the send sequence and from an underrun
  TxPacketSet* TxPackets;         // descriptors and send-ring memory of the current open
  volatile kplat::LONG QueuedSapWorkItems;
};

// Initialises the locks and the mapping gate of a zeroed context, once, when
// it is created.
void InitializeBindingLocks(BindingContext* binding);

void RefBinding(BindingContext* binding);
// Frees the context with its last reference (and the NBL pool, when the
// binding layer has not released it yet).
void DerefBinding(BindingContext* binding);

// One operation in flight (a sent packet or an OID request) starts or ends.
// The end of the last one while the binding closes sets its drain event.
void CountPendingOpOn(BindingContext* binding, bool atDispatch);
void CountPendingOpOff(BindingContext* binding, bool atDispatch);

// Spin lock acquisition for code that knows whether it runs at DISPATCH_LEVEL.
struct LockHold {
  kplat::KSPIN_LOCK* Lock;
  kplat::KIRQL OldIrql;
  bool AtDispatch;
};
LockHold AcquireLock(kplat::KSPIN_LOCK* lock, bool atDispatch);
void ReleaseLock(const LockHold& hold);

inline RingView ViewOf(const RingState& ring) { return RingView{ring.Memory, ring.SlotSize, ring.SlotCount}; }

}  // namespace wendrix
