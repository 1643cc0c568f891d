/*
 * Carries an adapter binding from bind to release. OnBindAdapter allocates the context, puts it on
 * the global list and calls CreateBinding, which opens the adapter and moves the state from
 * OPENING to BOUND. Unbinding and a failed open both end in ShutdownBinding, which drains and
 * closes a bound adapter, takes the context off the list and drops the list's reference. The state
 * shares Flags with other bits under the binding's Lock, while BindingListLock guards the list and
 * is taken before Lock when both are needed. Operations enter through BeginPendingOp, which
 * refuses them unless the state is BOUND.
 */
#include "BindingLayer.h"

#include "BindingContext.h"
#include "DataPathControl.h"
#include "DriverGlobals.h"
#include "OidRequest.h"
#include "ProcessExit.h"
#include "WendrixConstants.h"

namespace wendrix {
namespace {

constexpr kplat::ULONG kBindingTag = kplat::PoolTag("Nuio");
constexpr kplat::USHORT kFrameTypes[] = {0x888E, 0x8100};

// Steps back from the embedded Link to its context. The list head is not inside a BindingContext,
// so loops must compare against it before calling this.
BindingContext* FromLink(ListEntry* link) {
  return reinterpret_cast<BindingContext*>(reinterpret_cast<char*>(link) - offsetof(BindingContext, Link));
}

// Replaces the state bits and keeps the others, such as the link flag. The caller holds the
// binding's Lock, because this is a plain read and write.
void SetState(kplat::ULONG* flags, kplat::ULONG state) { *flags = (*flags & ~BINDING_STATE_MASK) | state; }

// A passive-level gate around the status queue's purge, start and deletion.
void EnterQueueGate(BindingContext* binding) {
  // The gate is an event and not the binding's Lock because a synchronous purge waits, which is
  // impossible under a lock that is also taken at DISPATCH_LEVEL. One waiter passes per signal, so
  // a thread must not enter twice.
  kplat::KeWaitForSingleObject(&binding->StatusQueueGate, kplat::Executive, kplat::KernelMode, false,
                               nullptr);
}
void LeaveQueueGate(BindingContext* binding) { kplat::KeSetEvent(&binding->StatusQueueGate, 0, false); }

// Clears the pointer in the same lock hold that reads it, so one caller at most gets the queue to
// delete and DeliverStatusToUser finds none afterwards.
kplat::WDFQUEUE TakeStatusQueue(BindingContext* binding) {
  const LockHold hold = AcquireLock(&binding->Lock, false);
  kplat::WDFQUEUE queue = binding->StatusQueue;
  binding->StatusQueue = nullptr;
  ReleaseLock(hold);
  return queue;
}

// The returned handle stays valid only while the caller holds the queue gate, under which
// FreeBindingResources deletes the queue.
kplat::WDFQUEUE PeekStatusQueue(BindingContext* binding) {
  const LockHold hold = AcquireLock(&binding->Lock, false);
  kplat::WDFQUEUE queue = binding->StatusQueue;
  ReleaseLock(hold);
  return queue;
}

kplat::NDIS_STATUS CopyDeviceName(BindingContext* binding, const char16_t* name, kplat::ULONG length) {
  // Lengths are in bytes. 0xFFFC plus the 2-byte terminator is 0xFFFE, which fits a USHORT; 0xFFFE
  // plus 2 would be 0x10000 and truncate to 0.
  if (length > 0xFFFC) return NDIS_STATUS_RESOURCES;
  auto* copy = static_cast<char16_t*>(kplat::PoolAlloc(length + 2, kBindingTag));
  if (copy == nullptr) return NDIS_STATUS_RESOURCES;
  __builtin_memcpy(copy, name, length);
  __builtin_memset(reinterpret_cast<char*>(copy) + length, 0, 2);
  binding->DeviceName.Buffer = copy;
  // Length leaves out the terminator and MaximumLength includes it: a two-character name gives 4
  // and 6.
  binding->DeviceName.Length = static_cast<kplat::USHORT>(length);
  binding->DeviceName.MaximumLength = static_cast<kplat::USHORT>(length + 2);
  return NDIS_STATUS_SUCCESS;
}

// Makes the open synchronous for its caller. OpenCloseEvent must be initialized beforehand, since
// the completion may signal it before NdisOpenAdapterEx has returned.
kplat::NDIS_STATUS OpenAdapter(BindingContext* binding, kplat::NDIS_BIND_PARAMETERS* bindParameters,
                               kplat::NDIS_HANDLE bindContext) {
  kplat::NDIS_MEDIUM medium = kplat::NdisMedium802_3;
  kplat::ULONG selected = 0;
  kplat::USHORT frameTypes[2] = {kFrameTypes[0], kFrameTypes[1]};
  kplat::NDIS_OPEN_PARAMETERS open{};
  open.Header = {kplat::NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(kplat::NDIS_OPEN_PARAMETERS)};
  open.AdapterName = bindParameters->AdapterName;
  open.MediumArray = &medium;
  open.MediumArraySize = 1;
  open.SelectedMediumIndex = &selected;
  open.FrameTypeArray = frameTypes;
  open.FrameTypeArraySize = 2;
  kplat::NDIS_STATUS status =
      kplat::NdisOpenAdapterEx(Globals.ProtocolHandle, binding, &open, bindContext, &binding->BindingHandle);
  if (status == NDIS_STATUS_PENDING) {
    // A timeout of 0 waits without limit. Leaving earlier would also end the life of the local
    // medium and frame type arrays that the open still points to.
    kplat::NdisWaitEvent(&binding->OpenCloseEvent, 0);
    status = binding->OpenCloseStatus;
  }
  // A failed open leaves nothing to close.
  if (status != NDIS_STATUS_SUCCESS) binding->BindingHandle = nullptr;
  return status;
}

// Does nothing without an open handle and clears the handle afterwards, so a repeated call is
// harmless.
void CloseAdapter(BindingContext* binding) {
  if (binding->BindingHandle == nullptr) return;
  // The open may have left the event set; the close waits for its own completion.
  kplat::NdisResetEvent(&binding->OpenCloseEvent);
  if (kplat::NdisCloseAdapterEx(binding->BindingHandle) == NDIS_STATUS_PENDING) {
    kplat::NdisWaitEvent(&binding->OpenCloseEvent, 0);
  }
  binding->BindingHandle = nullptr;
}

}  // namespace

// The result is a snapshot that may be outdated once the lock is released. Code that needs the
// binding to stay bound uses BeginPendingOp instead.
kplat::ULONG BindingStateOf(BindingContext* binding) {
  const LockHold hold = AcquireLock(&binding->Lock, false);
  const kplat::ULONG state = binding->Flags & BINDING_STATE_MASK;
  ReleaseLock(hold);
  return state;
}

// The state test and the count share one lock hold, as does ShutdownBinding's move to CLOSING. An
// operation is therefore either counted in time to be waited for or refused.
bool BeginPendingOp(BindingContext* binding) {
  const LockHold hold = AcquireLock(&binding->Lock, false);
  const bool bound = (binding->Flags & BINDING_STATE_MASK) == BINDING_STATE_BOUND;
  if (bound) binding->PendingOps += 1;
  ReleaseLock(hold);
  return bound;
}

kplat::ULONG ReadPowerState(BindingContext* binding) {
  // Exchanging 0 for 0 leaves the value unchanged and serves as an atomic read, matching the
  // interlocked writes in SetPower and CreateBinding.
  return static_cast<kplat::ULONG>(kplat::InterlockedCompareExchange(&binding->PowerState, 0, 0));
}

// Cancels the parked requests and makes the queue refuse new ones until StartStatusQueue. Once the
// queue has been taken for deletion, both functions do nothing.
void PurgeStatusQueue(BindingContext* binding) {
  EnterQueueGate(binding);
  kplat::WDFQUEUE queue = PeekStatusQueue(binding);
  if (queue != nullptr) kplat::WdfIoQueuePurgeSynchronously(queue);
  LeaveQueueGate(binding);
}

void StartStatusQueue(BindingContext* binding) {
  EnterQueueGate(binding);
  kplat::WDFQUEUE queue = PeekStatusQueue(binding);
  if (queue != nullptr) kplat::WdfIoQueueStart(queue);
  LeaveQueueGate(binding);
}

kplat::NDIS_STATUS OnBindAdapter(kplat::NDIS_HANDLE, kplat::NDIS_HANDLE bindContext,
                                 kplat::NDIS_BIND_PARAMETERS* bindParameters) {
  if (bindContext == nullptr || bindParameters == nullptr) return NDIS_STATUS_FAILURE;
  auto* binding = static_cast<BindingContext*>(kplat::PoolAlloc(sizeof(BindingContext), kBindingTag));
  if (binding == nullptr) return NDIS_STATUS_RESOURCES;
  // Later code relies on the zeros: a null Link.Flink means not listed, and null handles and
  // buffers mean nothing to close or free.
  __builtin_memset(static_cast<void*>(binding), 0, sizeof(BindingContext));
  InitializeBindingLocks(binding);
  kplat::KeInitializeEvent(&binding->StatusQueueGate, kplat::SynchronizationEvent, true);

  kplat::WDF_IO_QUEUE_CONFIG queueConfig;
  // With manual dispatch, requests stay parked until DeliverStatusToUser retrieves them.
  kplat::WDF_IO_QUEUE_CONFIG_INIT(&queueConfig, kplat::WdfIoQueueDispatchManual);
  kplat::WDF_OBJECT_ATTRIBUTES attributes;
  kplat::WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = kplat::WdfObject(Globals.ControlDevice);
  if (!NT_SUCCESS(
          kplat::WdfIoQueueCreate(Globals.ControlDevice, &queueConfig, &attributes, &binding->StatusQueue))) {
    // Nothing refers to the context yet, so it is freed directly and not through its reference
    // count.
    kplat::PoolFree(binding, kBindingTag);
    return NDIS_STATUS_FAILURE;
  }
  kplat::NdisInitializeEvent(&binding->PoweredUpEvent);
  // NDIS events start unsignalled, so the event is set to let requests through until a power-down
  // resets it.
  kplat::NdisSetEvent(&binding->PoweredUpEvent);
  TrackBinding(binding);

  RefBinding(binding);  // the list's reference
  const LockHold list = AcquireLock(&Globals.BindingListLock, false);
  InsertTailList(&Globals.Bindings, &binding->Link);
  binding->RunState = RUN_STATE_NEW;
  ReleaseLock(list);

  // When CreateBinding fails, ShutdownBinding drops the list's reference; this one keeps the
  // context valid until the call has returned.
  RefBinding(binding);  // this handler's own
  const kplat::NDIS_STATUS status =
      CreateBinding(binding, bindParameters, bindContext,
                    bindParameters->AdapterName ? bindParameters->AdapterName->Buffer : nullptr,
                    bindParameters->AdapterName ? bindParameters->AdapterName->Length : 0);
  DerefBinding(binding);
  return status;
}

// Runs the steps in order, each only if status is still success, so that one failure path undoes
// whatever was reached. A missing name or bind context keeps the initial failure status.
kplat::NDIS_STATUS CreateBinding(BindingContext* binding, kplat::NDIS_BIND_PARAMETERS* bindParameters,
                                 kplat::NDIS_HANDLE bindContext, const char16_t* adapterName,
                                 kplat::ULONG adapterNameLength) {
  if (binding == nullptr) return NDIS_STATUS_FAILURE;
  kplat::NDIS_STATUS status = NDIS_STATUS_FAILURE;
  {
    LockHold hold = AcquireLock(&binding->Lock, false);
    SetState(&binding->Flags, BINDING_STATE_OPENING);
    ReleaseLock(hold);
  }
  if (adapterName != nullptr && bindContext != nullptr) {
    status = CopyDeviceName(binding, adapterName, adapterNameLength);
  }
  if (status == NDIS_STATUS_SUCCESS) {
    kplat::NET_BUFFER_LIST_POOL_PARAMETERS pool{};
    pool.Header = {kplat::NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(kplat::NET_BUFFER_LIST_POOL_PARAMETERS)};
    pool.ProtocolId = kplat::NDIS_PROTOCOL_ID_IPX;
    pool.fAllocateNetBuffer = true;
    pool.PoolTag = kBindingTag;
    binding->NblPool = kplat::NdisAllocateNetBufferListPool(Globals.ProtocolHandle, &pool);
    if (binding->NblPool == nullptr) status = NDIS_STATUS_RESOURCES;
  }
  if (status == NDIS_STATUS_SUCCESS) {
    kplat::InterlockedExchange(&binding->PowerState, kplat::NdisDeviceStateD0);
    kplat::NdisInitializeEvent(&binding->OpenCloseEvent);
    status = OpenAdapter(binding, bindParameters, bindContext);
  }
  if (status != NDIS_STATUS_SUCCESS) {
    LockHold hold = AcquireLock(&binding->Lock, false);
    // ShutdownBinding then finds a state other than BOUND and skips the drain, the OID requests
    // and the close, leaving only the unlisting and the release.
    if ((binding->Flags & BINDING_STATE_MASK) == BINDING_STATE_OPENING) {
      SetState(&binding->Flags, BINDING_STATE_OPEN_FAILED);
    }
    ReleaseLock(hold);
    // NDIS does not call the unbind handler for a failed bind, so the cleanup has to happen here.
    ShutdownBinding(binding);
    return status;
  }

  // A new binding starts paused; the restart event later moves it to RUNNING.
  SetAdapterRunState(binding, RUN_STATE_PAUSED);
  kplat::NdisQueryAdapterInstanceName(&binding->FriendlyName, binding->BindingHandle);
  LockHold hold = AcquireLock(&binding->Lock, false);
  if (bindParameters->MediaConnectState == kplat::MediaConnectStateConnected) {
    binding->Flags &= ~BINDING_FLAG_LINK_DOWN;
  } else {
    binding->Flags |= BINDING_FLAG_LINK_DOWN;
  }
  // BOUND is set last and in the same lock hold as the link flag, so whoever sees the binding as
  // bound under the lock also sees its initial link state.
  SetState(&binding->Flags, BINDING_STATE_BOUND);
  ReleaseLock(hold);
  return NDIS_STATUS_SUCCESS;
}

void OnOpenAdapterComplete(kplat::NDIS_HANDLE protocolBindingContext, kplat::NDIS_STATUS status) {
  auto* binding = static_cast<BindingContext*>(protocolBindingContext);
  if (binding == nullptr) return;
  // Stored before the event is set, because OpenAdapter reads it as soon as it wakes.
  binding->OpenCloseStatus = status;
  kplat::NdisSetEvent(&binding->OpenCloseEvent);
}

// Shares the event with the open, which works because CloseAdapter runs after the open has
// finished and resets the event first.
void OnCloseAdapterComplete(kplat::NDIS_HANDLE protocolBindingContext) {
  auto* binding = static_cast<BindingContext*>(protocolBindingContext);
  if (binding == nullptr) return;
  kplat::NdisSetEvent(&binding->OpenCloseEvent);
}

kplat::NDIS_STATUS OnUnbindAdapter(kplat::NDIS_HANDLE, kplat::NDIS_HANDLE protocolBindingContext) {
  auto* binding = static_cast<BindingContext*>(protocolBindingContext);
  if (binding == nullptr) return NDIS_STATUS_FAILURE;
  {
    LockHold hold = AcquireLock(&binding->Lock, false);
    binding->Flags |= BINDING_FLAG_UNBIND_REQUESTED;
    // No OID request keeps waiting for power.
    kplat::NdisSetEvent(&binding->PoweredUpEvent);
    ReleaseLock(hold);
  }
  SetAdapterRunState(binding, RUN_STATE_UNBINDING);
  ShutdownBinding(binding);
  return NDIS_STATUS_SUCCESS;
}

// Must run once per listed binding, since it ends by dropping the list's reference. It may block,
// both for pending operations and for the close.
void ShutdownBinding(BindingContext* binding) {
  kplat::KEVENT drained;
  kplat::KeInitializeEvent(&drained, kplat::NotificationEvent, false);
  bool closing = false;
  bool wait = false;
  {
    LockHold hold = AcquireLock(&binding->Lock, false);
    // The first caller to see BOUND does the closing; the change to CLOSING also stops
    // BeginPendingOp from counting new operations.
    if ((binding->Flags & BINDING_STATE_MASK) == BINDING_STATE_BOUND) {
      SetState(&binding->Flags, BINDING_STATE_CLOSING);
      closing = true;
      if (binding->PendingOps != 0) {
        // The event lives on this stack, so the function must not return before it is signalled.
        // With PendingOps at 2, both operations have to end first.
        binding->DrainEvent = &drained;
        wait = true;
      }
    }
    ReleaseLock(hold);
  }
  if (closing) {
    if (wait) kplat::KeWaitForSingleObject(&drained, kplat::Executive, kplat::KernelMode, false, nullptr);
    kplat::ULONG filter = 0;
    kplat::ULONG bytes = 0;
    // A zero packet filter stops reception and an empty list clears the multicast addresses. Both
    // requests need the adapter handle, so they come before CloseAdapter.
    DoOidRequest(binding, kplat::NDIS_DEFAULT_PORT_NUMBER, kplat::NdisRequestSetInformation,
                 kplat::OID_GEN_CURRENT_PACKET_FILTER, &filter, sizeof(filter), &bytes);
    DoOidRequest(binding, kplat::NDIS_DEFAULT_PORT_NUMBER, kplat::NdisRequestSetInformation,
                 kplat::OID_802_3_MULTICAST_LIST, nullptr, 0, &bytes);
    PurgeStatusQueue(binding);
    CloseAdapter(binding);
    LockHold hold = AcquireLock(&binding->Lock, false);
    SetState(&binding->Flags, BINDING_STATE_CLOSED);
    binding->Flags &= ~BINDING_FLAG_UNBIND_REQUESTED;
    ReleaseLock(hold);
  }
  {
    LockHold list = AcquireLock(&Globals.BindingListLock, false);
    // Unlisting comes before the release, so that lookups under the list lock no longer reach the
    // name buffers freed next.
    if (binding->Link.Flink != nullptr) RemoveEntryList(&binding->Link);
    ReleaseLock(list);
  }
  FreeBindingResources(binding);
  DerefBinding(binding);  // the list's reference
}

// The NBL pool stays until the last reference: lists of packets still in
// flight for an attached file come from it.
void FreeBindingResources(BindingContext* binding) {
  // Each member is cleared once freed, so a second call finds nothing left to free.
  if (binding->DeviceName.Buffer != nullptr) {
    kplat::PoolFree(binding->DeviceName.Buffer, kBindingTag);
    binding->DeviceName = {};
  }
  if (binding->FriendlyName.Buffer != nullptr) {
    kplat::NdisFreeMemory(binding->FriendlyName.Buffer, binding->FriendlyName.MaximumLength, 0);
    binding->FriendlyName = {};
  }
  // Waits for a purge or start in progress, which still uses the queue handle.
  EnterQueueGate(binding);
  kplat::WDFQUEUE queue = TakeStatusQueue(binding);
  if (queue != nullptr) kplat::WdfObjectDelete(kplat::WdfObject(queue));
  LeaveQueueGate(binding);
}

BindingContext* LookupBindingByName(const void* name, kplat::SIZE_T nameLength) {
  if (name == nullptr) return nullptr;
  BindingContext* found = nullptr;
  const LockHold list = AcquireLock(&Globals.BindingListLock, false);
  for (ListEntry* link = Globals.Bindings.Flink; link != &Globals.Bindings; link = link->Flink) {
    BindingContext* binding = FromLink(link);
    if (binding->DeviceName.Buffer == nullptr || binding->DeviceName.Length != nameLength) continue;
    if (__builtin_memcmp(binding->DeviceName.Buffer, name, nameLength) != 0) continue;
    // Taken under the list lock, while the list's own reference still holds the context. The
    // caller has to release it with DerefBinding.
    RefBinding(binding);
    found = binding;
    break;
  }
  ReleaseLock(list);
  return found;
}

kplat::NDIS_STATUS DescribeBinding(void* buffer, kplat::SIZE_T length, kplat::ULONG* information) {
  auto* info = static_cast<BindingInfo*>(buffer);
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  // Read first, because the reply is written over the same buffer.
  const kplat::ULONG index = info->Index;
  kplat::NDIS_STATUS status = NDIS_STATUS_ADAPTER_NOT_FOUND;
  kplat::ULONG counted = 0;
  const LockHold list = AcquireLock(&Globals.BindingListLock, false);
  for (ListEntry* link = Globals.Bindings.Flink; link != &Globals.Bindings; link = link->Flink) {
    BindingContext* binding = FromLink(link);
    // True, because holding the list lock has already raised the level.
    const LockHold hold = AcquireLock(&binding->Lock, true);
    // The count advances only for bound bindings. With states BOUND, CLOSING, BOUND and index 1,
    // the first raises it to 1, the second is passed over uncounted and the third matches.
    if ((binding->Flags & BINDING_STATE_MASK) != BINDING_STATE_BOUND || counted++ != index) {
      ReleaseLock(hold);
      continue;
    }
    const kplat::ULONG nameLength = binding->DeviceName.Length;
    const kplat::ULONG descriptionLength = binding->FriendlyName.Length;
    info->Flags = binding->Flags;
    info->NameLength = nameLength;
    info->DescriptionLength = descriptionLength;
    // The 4 covers two 2-byte terminators. With a 24-byte header, a 10-byte name and a 6-byte
    // description, 20 more bytes are needed: the name starts at 24, the description at 36, and the
    // reply is 44 bytes long.
    const std::uint64_t needed = std::uint64_t{nameLength} + descriptionLength + 4;
    if (length - sizeof(BindingInfo) < needed) {
      status = NDIS_STATUS_BUFFER_OVERFLOW;
      *information = 0;
    } else {
      // Zeroing the area first supplies both terminators, so the copies below need not write them.
      __builtin_memset(bytes + sizeof(BindingInfo), 0, needed);
      info->NameOffset = sizeof(BindingInfo);
      __builtin_memcpy(bytes + sizeof(BindingInfo), binding->DeviceName.Buffer, nameLength);
      info->DescriptionOffset = sizeof(BindingInfo) + 2 + nameLength;
      if (descriptionLength != 0) {
        __builtin_memcpy(bytes + info->DescriptionOffset, binding->FriendlyName.Buffer, descriptionLength);
      }
      *information = info->DescriptionOffset + 2 + descriptionLength;
      status = NDIS_STATUS_SUCCESS;
    }
    ReleaseLock(hold);
    break;
  }
  ReleaseLock(list);
  return status;
}

}  // namespace wendrix
