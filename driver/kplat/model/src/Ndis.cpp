// The NDIS protocol interface: registration, open and close, sends, returns
// of received lists, OID requests and adapter names.

#include "Ndis.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "Fail.h"
#include "Model.h"

namespace kplat::model::detail {
namespace {

// Plays NDIS towards one protocol driver and the in-memory adapters it binds to. Registration
// stores the driver's handlers in a single shared state, opening marks an adapter as bound, and
// later calls validate the binding handle before they touch the adapter. Sends either go to the
// adapter's port or are copied into frames and completed according to its completion mode; OID
// requests are logged and then answered inline, later, or from another thread. Misuse of the
// interface ends in Fail, while refusals a driver must handle come back as status codes. The
// shared state and the adapters have separate mutexes.
constexpr ULONG kInstanceNameTag = PoolTag("NdIn");

struct NdisState {
  std::mutex mutex;
  ProtocolState protocol;
  // One-shot status for the next well-formed registration; 0 means that no failure is planned.
  NDIS_STATUS failRegistration = 0;
  // Raw pointers without ownership: an adapter must be unregistered before it is destroyed, or the
  // handle check would accept a dangling pointer.
  std::unordered_set<MemoryAdapter::Impl*> adapters;
};

NdisState& Ndis() {
  static NdisState state;
  return state;
}

// The handle is the address of a static member, so it is the same for every registration and needs
// no lock. A stale handle therefore still compares equal, and validity after deregistration
// depends on the registered flag.
NDIS_HANDLE ProtocolToken() { return &Ndis().protocol; }

}  // namespace

// Takes the shared mutex itself, so a caller already holding it would deadlock. Open and close
// call this with an adapter's mutex held, which fixes the lock order: adapter first, shared state
// second. Code that holds the shared mutex must not lock an adapter.
ProtocolState Protocol() {
  auto& ndis = Ndis();
  std::lock_guard lock(ndis.mutex);
  return ndis.protocol;
}

void RegisterAdapter(MemoryAdapter::Impl* impl) {
  auto& ndis = Ndis();
  std::lock_guard lock(ndis.mutex);
  ndis.adapters.insert(impl);
}

void UnregisterAdapter(MemoryAdapter::Impl* impl) {
  auto& ndis = Ndis();
  std::lock_guard lock(ndis.mutex);
  ndis.adapters.erase(impl);
}

// Looks the handle up by pointer value and does not dereference it before it is found, so a
// garbage handle leads to Fail and not to a wild read.
MemoryAdapter::Impl* KnownAdapter(NDIS_HANDLE handle, const char* what) {
  auto* impl = static_cast<MemoryAdapter::Impl*>(handle);
  auto& ndis = Ndis();
  std::lock_guard lock(ndis.mutex);
  if (ndis.adapters.count(impl) == 0) Fail("%s with %p, which is no adapter handle", what, handle);
  return impl;
}

// The adapter's mutex is released again on return, so callers lock it anew for their own work and
// the open flag is known only for the moment of the check.
MemoryAdapter::Impl* OpenAdapter(NDIS_HANDLE handle, const char* what) {
  MemoryAdapter::Impl* impl = KnownAdapter(handle, what);
  std::lock_guard lock(impl->mutex);
  if (!impl->open) Fail("%s on a binding handle that is not open", what);
  return impl;
}

// Sends of an adapter with a port: no copy here, the port writes and completes them.
void SendThroughPort(MemoryAdapter::Impl* impl, NET_BUFFER_LIST* lists) {
  std::size_t count = 0;
  for (NET_BUFFER_LIST* nbl = lists; nbl != nullptr; nbl = nbl->Next, ++count) {
    SetNblInNdis(nbl, true);
    nbl->Status = STATUS_SUCCESS;
  }
  {
    // The lists are counted before Transmit, because the port may complete them, even on this
    // thread, before it returns. For the same reason the chain is walked beforehand and not
    // touched afterwards.
    std::lock_guard lock(impl->mutex);
    impl->sendsInFlight += count;
  }
  impl->port->Transmit(lists);
}

// Both mismatches fail: the flag set while running below DISPATCH_LEVEL, and the flag clear while
// running at it. At IRQL 2 with flags 0, for example, saysDispatch is false but the comparison is
// true, so the call fails.
void CheckFlagMatchesIrql(ULONG flags, ULONG dispatchFlag, const char* what) {
  const KIRQL irql = KeGetCurrentIrql();
  if (irql > DISPATCH_LEVEL) Fail("%s above DISPATCH_LEVEL", what);
  const bool saysDispatch = (flags & dispatchFlag) != 0;
  if (saysDispatch != (irql == DISPATCH_LEVEL)) {
    Fail("%s: the DISPATCH_LEVEL flag is %s but the caller runs at IRQL %u", what,
         saysDispatch ? "set" : "clear", irql);
  }
}

// Returns a snapshot so that callers can lock adapters, or call into them, without holding the
// shared mutex. The pointers stay usable only as long as no adapter is destroyed meanwhile.
std::vector<MemoryAdapter::Impl*> Adapters() {
  auto& ndis = Ndis();
  std::lock_guard lock(ndis.mutex);
  return {ndis.adapters.begin(), ndis.adapters.end()};
}

void CheckNdisAtTeardown() {
  if (Protocol().registered) Fail("protocol still registered at teardown");
  for (auto* impl : Adapters()) {
    std::lock_guard lock(impl->mutex);
    // ReceivesOutstanding runs with the adapter's mutex held, here and in NdisCloseAdapterEx, so
    // it must not lock that mutex itself.
    if (impl->ReceivesOutstanding() != 0)
      Fail("%zu indicated list(s) not returned at teardown", impl->ReceivesOutstanding());
  }
}

// The adapter set is left alone: its entries follow the adapters' lifetimes through
// RegisterAdapter and UnregisterAdapter.
void ResetNdis() {
  auto& ndis = Ndis();
  std::lock_guard lock(ndis.mutex);
  ndis.protocol = {};
  ndis.failRegistration = 0;
}

}  // namespace kplat::model::detail

namespace kplat {

using namespace model::detail;
using model::Completion;
using model::Frame;

NDIS_STATUS NdisRegisterProtocolDriver(NDIS_HANDLE protocolDriverContext,
                                       const NDIS_PROTOCOL_DRIVER_CHARACTERISTICS* characteristics,
                                       NDIS_HANDLE* ndisProtocolHandle) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) Fail("NdisRegisterProtocolDriver above PASSIVE_LEVEL");
  const auto& c = *characteristics;
  if (c.Header.Type != NDIS_OBJECT_TYPE_PROTOCOL_DRIVER_CHARACTERISTICS ||
      c.Header.Revision != NDIS_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_2 ||
      c.Header.Size != NDIS_SIZEOF_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_2) {
    return wendrix::NDIS_STATUS_BAD_CHARACTERISTICS;
  }
  if (c.MajorNdisVersion != 6 || c.MinorNdisVersion != 80) return wendrix::NDIS_STATUS_BAD_VERSION;
  if (c.BindAdapterHandlerEx == nullptr || c.UnbindAdapterHandlerEx == nullptr ||
      c.OpenAdapterCompleteHandlerEx == nullptr || c.CloseAdapterCompleteHandlerEx == nullptr ||
      c.NetPnPEventHandler == nullptr || c.OidRequestCompleteHandler == nullptr ||
      c.StatusHandlerEx == nullptr || c.ReceiveNetBufferListsHandler == nullptr ||
      c.SendNetBufferListsCompleteHandler == nullptr || c.Name.Buffer == nullptr || c.Name.Length == 0) {
    return wendrix::NDIS_STATUS_BAD_CHARACTERISTICS;
  }
  auto& ndis = Ndis();
  std::lock_guard lock(ndis.mutex);
  // Checked after the header, version and handler tests, so a malformed attempt does not use up
  // the planned failure. The exchange clears it, and the next attempt can succeed.
  if (ndis.failRegistration != 0) return std::exchange(ndis.failRegistration, 0);
  if (ndis.protocol.registered) return wendrix::NDIS_STATUS_FAILURE;
  ndis.protocol.registered = true;
  ndis.protocol.characteristics = c;
  // Length counts bytes and a UTF-16 unit takes two, so a Length of 12 gives 6 characters.
  ndis.protocol.name.assign(c.Name.Buffer, c.Name.Length / 2);
  // The structure copy took over only the pointer to the caller's text. It is cleared so that
  // nobody reads that storage later; the name member holds the copy to use.
  ndis.protocol.characteristics.Name.Buffer = nullptr;
  ndis.protocol.context = protocolDriverContext;
  *ndisProtocolHandle = ProtocolToken();
  return STATUS_SUCCESS;
}

void NdisDeregisterProtocolDriver(NDIS_HANDLE ndisProtocolHandle) {
  CheckMayBlock("NdisDeregisterProtocolDriver");
  if (ndisProtocolHandle != ProtocolToken() || !Protocol().registered)
    Fail("NdisDeregisterProtocolDriver with a handle that is not registered");
  // Adapters still open are unbound while the handlers are still stored, since a threaded close
  // reads its completion handler from there. No mutex is held across Unbind, because closing the
  // binding takes both.
  for (auto* impl : Adapters()) {
    bool open = false;
    {
      std::lock_guard lock(impl->mutex);
      open = impl->open;
    }
    if (open) impl->Unbind();
  }
  auto& ndis = Ndis();
  std::lock_guard lock(ndis.mutex);
  ndis.protocol = {};
}

NDIS_STATUS NdisOpenAdapterEx(NDIS_HANDLE ndisProtocolHandle, NDIS_HANDLE protocolBindingContext,
                              NDIS_OPEN_PARAMETERS* openParameters, NDIS_HANDLE bindContext,
                              NDIS_HANDLE* ndisBindingHandle) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) Fail("NdisOpenAdapterEx above PASSIVE_LEVEL");
  if (ndisProtocolHandle != ProtocolToken())
    Fail("NdisOpenAdapterEx with a protocol handle that is not registered");
  auto* impl = KnownAdapter(bindContext, "NdisOpenAdapterEx");
  // The array size stands for "not found". With three media and 802.3 at index 1 the result is 1;
  // with none it stays 3 and the open is refused, as it is for an empty array. If 802.3 occurs
  // twice, the last index wins.
  ULONG medium = openParameters->MediumArraySize;
  for (ULONG i = 0; i < openParameters->MediumArraySize; ++i) {
    if (openParameters->MediumArray[i] == NdisMedium802_3) medium = i;
  }
  if (medium == openParameters->MediumArraySize) return wendrix::NDIS_STATUS_UNSUPPORTED_MEDIA;
  *openParameters->SelectedMediumIndex = medium;
  *ndisBindingHandle = impl;
  std::lock_guard lock(impl->mutex);
  if (impl->open) Fail("NdisOpenAdapterEx on an adapter that is open already");
  // A planned open failure applies once; the adapter then stays closed and the next open can
  // succeed.
  const NDIS_STATUS status = std::exchange(impl->openFailure, 0);
  if (status == STATUS_SUCCESS) {
    impl->open = true;
    impl->bindingContext = protocolBindingContext;
  }
  if (impl->openMode != Completion::Threaded) return status;
  auto complete = Protocol().characteristics.OpenAdapterCompleteHandlerEx;
  // The captures are copies because the helper outlives this call. The handler may run before the
  // caller has seen the pending status, and it receives failures as well as success.
  impl->helpers.emplace_back(
      [complete, protocolBindingContext, status] { complete(protocolBindingContext, status); });
  return wendrix::NDIS_STATUS_PENDING;
}

NDIS_STATUS NdisCloseAdapterEx(NDIS_HANDLE ndisBindingHandle) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) Fail("NdisCloseAdapterEx above PASSIVE_LEVEL");
  auto* impl = OpenAdapter(ndisBindingHandle, "NdisCloseAdapterEx");
  std::lock_guard lock(impl->mutex);
  // The binding must be idle: sends, indicated lists and OID requests still under way would later
  // complete to a binding that is gone.
  if (impl->sendsInFlight != 0) Fail("adapter closed with %zu send(s) in flight", impl->sendsInFlight);
  if (impl->ReceivesOutstanding() != 0)
    Fail("adapter closed with %zu indicated list(s) not returned", impl->ReceivesOutstanding());
  if (!impl->pendingOids.empty())
    Fail("adapter closed with %zu OID request(s) pending", impl->pendingOids.size());
  impl->open = false;
  impl->running = false;
  // The context is taken out before it is cleared, since the threaded completion still has to pass
  // it to the handler.
  NDIS_HANDLE context = std::exchange(impl->bindingContext, nullptr);
  if (impl->openMode != Completion::Threaded) return STATUS_SUCCESS;
  auto complete = Protocol().characteristics.CloseAdapterCompleteHandlerEx;
  impl->helpers.emplace_back([complete, context] { complete(context); });
  return wendrix::NDIS_STATUS_PENDING;
}

// Hands the caller a pool buffer with a terminated copy of the name, which the caller must free.
// For "eth0", bytes is 8, the allocation and MaximumLength are 10, Length is 8 and the terminator
// goes to index 4.
NDIS_STATUS NdisQueryAdapterInstanceName(NDIS_STRING* adapterInstanceName, NDIS_HANDLE ndisBindingHandle) {
  auto* impl = OpenAdapter(ndisBindingHandle, "NdisQueryAdapterInstanceName");
  const std::size_t bytes = impl->config.friendlyName.size() * sizeof(char16_t);
  auto* buffer = static_cast<char16_t*>(PoolAlloc(bytes + sizeof(char16_t), kInstanceNameTag));
  if (buffer == nullptr) return wendrix::NDIS_STATUS_RESOURCES;
  std::memcpy(buffer, impl->config.friendlyName.data(), bytes);
  buffer[impl->config.friendlyName.size()] = 0;
  adapterInstanceName->Buffer = buffer;
  adapterInstanceName->Length = static_cast<USHORT>(bytes);
  adapterInstanceName->MaximumLength = static_cast<USHORT>(bytes + sizeof(char16_t));
  return STATUS_SUCCESS;
}

void NdisSendNetBufferLists(NDIS_HANDLE ndisBindingHandle, NET_BUFFER_LIST* netBufferLists, NDIS_PORT_NUMBER,
                            ULONG sendFlags) {
  CheckFlagMatchesIrql(sendFlags, NDIS_SEND_FLAGS_DISPATCH_LEVEL, "NdisSendNetBufferLists");
  auto* impl = OpenAdapter(ndisBindingHandle, "NdisSendNetBufferLists");
  if (impl->port != nullptr) {
    SendThroughPort(impl, netBufferLists);
    return;
  }
  std::vector<NET_BUFFER_LIST*> lists;
  std::vector<Frame> frames;
  for (NET_BUFFER_LIST* nbl = netBufferLists; nbl != nullptr; nbl = nbl->Next) {
    SetNblInNdis(nbl, true);
    lists.push_back(nbl);
    for (NET_BUFFER* nb = nbl->FirstNetBuffer; nb != nullptr; nb = nb->Next) {
      Frame frame;
      ULONG remaining = nb->DataLength;
      ULONG offset = nb->CurrentMdlOffset;
      // Gathers one net buffer from its MDL chain. With DataLength 100, offset 14 and a first MDL
      // of 64 bytes, it takes 50 bytes there and the other 50 from the start of the next MDL. The
      // offset applies to the first MDL only.
      for (MDL* mdl = nb->CurrentMdl; remaining != 0; mdl = mdl->Next, offset = 0) {
        if (mdl == nullptr)
          Fail("net buffer data length runs past its MDL chain (%u bytes short)", remaining);
        CheckMdlUse(mdl, "NdisSendNetBufferLists");
        if (offset > mdl->ByteCount)
          Fail("net buffer offset %u beyond its MDL of %u bytes", offset, mdl->ByteCount);
        // The check above keeps this unsigned subtraction from wrapping. An offset equal to
        // ByteCount takes nothing and moves on to the next MDL.
        const ULONG take = std::min(remaining, mdl->ByteCount - offset);
        const auto* bytes = static_cast<const std::uint8_t*>(MmGetMdlVirtualAddress(mdl)) + offset;
        frame.insert(frame.end(), bytes, bytes + take);
        remaining -= take;
      }
      frames.push_back(std::move(frame));
    }
  }
  Completion mode;
  std::function<void(const Frame&)> sink;
  {
    std::lock_guard lock(impl->mutex);
    // The sink is copied under the lock and called outside it, so it may call back into the
    // adapter without deadlock.
    sink = impl->transmitSink;
  }
  if (sink) {
    for (const auto& frame : frames) sink(frame);
  }
  {
    std::lock_guard lock(impl->mutex);
    for (NET_BUFFER_LIST* nbl : lists) nbl->Status = impl->sendStatus;
    if (impl->keepSent) {
      // Moving the frames out is possible only now that the sink has seen them.
      for (auto& frame : frames) impl->sent.push_back(std::move(frame));
    }
    impl->sendsInFlight += lists.size();
    // The mode is read in the same locked section that queues the lists, so a concurrent change of
    // mode cannot leave them neither queued nor completed.
    mode = impl->sendMode;
    if (mode != Completion::Inline) {
      impl->pendingSends.insert(impl->pendingSends.end(), lists.begin(), lists.end());
      impl->sendWake.notify_all();
    }
  }
  // Completed after the lock is released, because this path leads into the protocol's handler.
  if (mode == Completion::Inline) impl->CompleteSendChain(std::move(lists));
}

void NdisReturnNetBufferLists(NDIS_HANDLE ndisBindingHandle, NET_BUFFER_LIST* netBufferLists,
                              ULONG returnFlags) {
  CheckFlagMatchesIrql(returnFlags, NDIS_RETURN_FLAGS_DISPATCH_LEVEL, "NdisReturnNetBufferLists");
  auto* impl = OpenAdapter(ndisBindingHandle, "NdisReturnNetBufferLists");
  for (NET_BUFFER_LIST* nbl = netBufferLists; nbl != nullptr;) {
    // Decided for each list, so one chain may mix the port's lists with lists the adapter
    // indicated itself.
    const bool ported = impl->port != nullptr && impl->port->Owns(nbl);
    if (!ported) impl->CheckIndicated(nbl);
    // Read before the list is given back: afterwards it may be freed, or reused by the port's
    // receive thread, which resets Next.
    NET_BUFFER_LIST* next = nbl->Next;
    if (ported) {
      impl->port->Return(nbl);
    } else {
      impl->FreeIndicated(nbl);
    }
    nbl = next;
  }
}

NDIS_STATUS NdisOidRequest(NDIS_HANDLE bindingHandle, NDIS_OID_REQUEST* request) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fail("NdisOidRequest above DISPATCH_LEVEL");
  auto* impl = OpenAdapter(bindingHandle, "NdisOidRequest");
  if (request->Header.Type != NDIS_OBJECT_TYPE_OID_REQUEST ||
      request->Header.Revision != NDIS_OID_REQUEST_REVISION_1 ||
      request->Header.Size != NDIS_SIZEOF_OID_REQUEST_REVISION_1) {
    Fail("OID request with a malformed header (type 0x%x, revision %u, size %u)", request->Header.Type,
         request->Header.Revision, request->Header.Size);
  }
  if (request->RequestType != NdisRequestQueryInformation &&
      request->RequestType != NdisRequestSetInformation) {
    Fail("OID request of type %u is not modelled", request->RequestType);
  }
  Completion mode;
  NDIS_HANDLE context;
  {
    std::lock_guard lock(impl->mutex);
    // The Oid is read through the query member for set requests too; both members of the union
    // begin with it.
    model::OidRecord record{request->RequestType,
                            request->DATA.QUERY_INFORMATION.Oid,
                            request->PortNumber,
                            reinterpret_cast<std::uint64_t>(request->RequestId),
                            {}};
    if (request->RequestType == NdisRequestSetInformation &&
        request->DATA.SET_INFORMATION.InformationBuffer != nullptr) {
      const auto* bytes = static_cast<const std::uint8_t*>(request->DATA.SET_INFORMATION.InformationBuffer);
      // The bytes are copied because the buffer belongs to the caller, who may reuse it once the
      // request completes.
      record.data.assign(bytes, bytes + request->DATA.SET_INFORMATION.InformationBufferLength);
    }
    impl->oidLog.push_back(std::move(record));
    mode = impl->oidMode;
    context = impl->bindingContext;
    // Queued under the lock, so that NdisCloseAdapterEx sees the request as pending.
    if (mode == Completion::Deferred) impl->pendingOids.push_back(request);
  }
  switch (mode) {
    case Completion::Inline:
      // The result is the return value alone; the completion handler is not called from here on
      // this path.
      return impl->ProcessOid(request);
    case Completion::Deferred:
      return wendrix::NDIS_STATUS_PENDING;
    case Completion::Threaded: {
      auto complete = Protocol().characteristics.OidRequestCompleteHandler;
      // Completes on another processor before this call returns: the worst order for the caller.
      std::thread([&] {
        // Capturing locals by reference works because the join keeps this frame alive. The caller
        // must hold no lock that its completion handler takes, or the join would never end.
        const NDIS_STATUS status = impl->ProcessOid(request);
        AtDispatchAsSystem([&] { complete(context, request, status); });
      }).join();
      return wendrix::NDIS_STATUS_PENDING;
    }
  }
  return wendrix::NDIS_STATUS_FAILURE;
}

}  // namespace kplat

namespace kplat::model {

bool ProtocolRegistered() { return detail::Protocol().registered; }

std::u16string ProtocolName() { return detail::Protocol().name; }

void FailProtocolRegistration(NDIS_STATUS status) {
  auto& ndis = detail::Ndis();
  std::lock_guard lock(ndis.mutex);
  // Setting 0 withdraws a failure that has not been used yet.
  ndis.failRegistration = status;
}

NDIS_STATUS IndicateBindsComplete() {
  detail::CheckMayBlock("a PnP event");
  // One snapshot serves both the registered check and the handler call, and no lock is held while
  // the handler runs.
  const auto protocol = detail::Protocol();
  if (!protocol.registered) detail::Fail("binds complete without a registered protocol");
  NET_PNP_EVENT_NOTIFICATION notification{};
  notification.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(NET_PNP_EVENT_NOTIFICATION)};
  notification.NetPnPEvent.NetEvent = NetEventBindsComplete;
  NDIS_STATUS status = 0;
  // The binding context is null because this event concerns the protocol as a whole and not one
  // binding.
  detail::AsSystem([&] { status = protocol.characteristics.NetPnPEventHandler(nullptr, &notification); });
  return status;
}

}  // namespace kplat::model
