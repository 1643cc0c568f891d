/*
 * Registers a protocol driver with NDIS, binds an adapter, records the events, statuses and frames
 * it gets, and sends frames and OID requests for a test. Static handlers find their object through
 * the context given at registration or open, or through one global pointer. Opens, closes and OID
 * requests may pend; the caller then blocks on an event that the matching completion handler sets.
 * Send hands its list to NDIS, and OnSendComplete frees it. Send and Oid need a completed bind.
 */
#include "TestProtocol.h"

#include <cstring>

namespace kplat::testing {
namespace {

constexpr ULONG kSendPoolTag = PoolTag("TPnb");
const char16_t kName[] = u"KplatTest";

// The handle is the TestProtocol pointer that OnBind gives NdisOpenAdapterEx as its context, not
// the NDIS handle kept in bindingHandle.
TestProtocol* From(NDIS_HANDLE binding) { return static_cast<TestProtocol*>(binding); }

std::vector<std::uint8_t> FrameOf(NET_BUFFER* nb) {
  std::vector<std::uint8_t> frame;
  ULONG remaining = nb->DataLength;
  ULONG offset = nb->CurrentMdlOffset;
  // Only the first MDL starts at an offset. With DataLength 60, offset 10 and MDLs of 40 and 100
  // bytes, the takes are min(60, 30) = 30 and min(30, 100) = 30, so the last 70 bytes stay out.
  for (MDL* mdl = nb->CurrentMdl; mdl != nullptr && remaining != 0; mdl = mdl->Next, offset = 0) {
    const auto* bytes =
        static_cast<const std::uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, HighPagePriority)) + offset;
    const ULONG take = std::min(remaining, mdl->ByteCount - offset);
    frame.insert(frame.end(), bytes, bytes + take);
    remaining -= take;
  }
  return frame;
}

// Set by the constructor and cleared by the destructor whichever object it belongs to, so only one
// TestProtocol may exist at a time.
TestProtocol* g_protocol = nullptr;

}  // namespace

TestProtocol::TestProtocol() { g_protocol = this; }

TestProtocol::~TestProtocol() { g_protocol = nullptr; }

NDIS_STATUS TestProtocol::Register() {
  NDIS_PROTOCOL_DRIVER_CHARACTERISTICS c{};
  c.Header = {NDIS_OBJECT_TYPE_PROTOCOL_DRIVER_CHARACTERISTICS,
              NDIS_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_2,
              NDIS_SIZEOF_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_2};
  c.MajorNdisVersion = 6;
  c.MinorNdisVersion = 80;
  // RtlInitUnicodeString stores the pointer without copying, so the name needs static storage.
  RtlInitUnicodeString(&c.Name, kName);
  c.BindAdapterHandlerEx = OnBind;
  c.UnbindAdapterHandlerEx = OnUnbind;
  c.OpenAdapterCompleteHandlerEx = OnOpenComplete;
  c.CloseAdapterCompleteHandlerEx = OnCloseComplete;
  c.NetPnPEventHandler = OnPnP;
  c.OidRequestCompleteHandler = OnOidComplete;
  c.StatusHandlerEx = OnStatus;
  c.ReceiveNetBufferListsHandler = OnReceive;
  c.SendNetBufferListsCompleteHandler = OnSendComplete;
  return NdisRegisterProtocolDriver(this, &c, &protocolHandle_);
}

void TestProtocol::Deregister() { NdisDeregisterProtocolDriver(protocolHandle_); }

NDIS_STATUS TestProtocol::OnBind(NDIS_HANDLE context, NDIS_HANDLE bindContext,
                                 NDIS_BIND_PARAMETERS* parameters) {
  auto* self = static_cast<TestProtocol*>(context);
  NET_BUFFER_LIST_POOL_PARAMETERS poolParameters{};
  poolParameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(poolParameters)};
  poolParameters.ProtocolId = NDIS_PROTOCOL_ID_IPX;
  poolParameters.fAllocateNetBuffer = true;
  poolParameters.PoolTag = kSendPoolTag;
  self->pool_ = NdisAllocateNetBufferListPool(nullptr, &poolParameters);
  if (self->pool_ == nullptr) return wendrix::NDIS_STATUS_RESOURCES;
  NDIS_MEDIUM media[] = {NdisMedium802_3};
  ULONG selected = 99;
  USHORT frameTypes[] = {0x888E, 0x8100};
  NDIS_OPEN_PARAMETERS open{};
  open.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(open)};
  open.AdapterName = parameters->AdapterName;
  open.MediumArray = media;
  open.MediumArraySize = 1;
  open.SelectedMediumIndex = &selected;
  open.FrameTypeArray = frameTypes;
  open.FrameTypeArraySize = 2;
  // Must precede the open: a pending open may complete, and set the event, before
  // NdisOpenAdapterEx even returns.
  NdisInitializeEvent(&self->openClose_);
  NDIS_STATUS status =
      NdisOpenAdapterEx(self->protocolHandle_, self, &open, bindContext, &self->bindingHandle);
  if (status == wendrix::NDIS_STATUS_PENDING) {
    // A timeout of 0 waits without limit. The final status then comes from OnOpenComplete, which
    // stores it before setting the event.
    NdisWaitEvent(&self->openClose_, 0);
    status = self->openStatus_;
  }
  if (status != wendrix::NDIS_STATUS_SUCCESS) {
    NdisFreeNetBufferListPool(self->pool_);
    self->pool_ = nullptr;
    return status;
  }
  NDIS_STRING name{};
  if (NdisQueryAdapterInstanceName(&name, self->bindingHandle) == wendrix::NDIS_STATUS_SUCCESS) {
    // Length counts bytes, not characters: 20 bytes give 10 UTF-16 units. NDIS allocated the
    // buffer, and the caller has to free it.
    self->instanceName.assign(name.Buffer, name.Length / 2);
    NdisFreeMemory(name.Buffer, 0, 0);
  }
  return status;
}

NDIS_STATUS TestProtocol::OnUnbind(NDIS_HANDLE, NDIS_HANDLE binding) {
  auto* self = From(binding);
  // The event also serves the open, and a pending open leaves it signalled; without the reset the
  // wait below would return before the close is done.
  NdisResetEvent(&self->openClose_);
  if (NdisCloseAdapterEx(self->bindingHandle) == wendrix::NDIS_STATUS_PENDING)
    NdisWaitEvent(&self->openClose_, 0);
  self->bindingHandle = nullptr;
  NdisFreeNetBufferListPool(self->pool_);
  self->pool_ = nullptr;
  return wendrix::NDIS_STATUS_SUCCESS;
}

void TestProtocol::OnOpenComplete(NDIS_HANDLE binding, NDIS_STATUS status) {
  From(binding)->openStatus_ = status;
  NdisSetEvent(&From(binding)->openClose_);
}

void TestProtocol::OnCloseComplete(NDIS_HANDLE binding) { NdisSetEvent(&From(binding)->openClose_); }

NDIS_STATUS TestProtocol::OnPnP(NDIS_HANDLE binding, NET_PNP_EVENT_NOTIFICATION* event) {
  // Events that concern the whole driver, such as NetEventBindsComplete, arrive with a null
  // binding.
  auto* self = binding != nullptr ? From(binding) : g_protocol;
  self->pnpEvents.push_back(event->NetPnPEvent.NetEvent);
  self->pnpHadBuffer.push_back(event->NetPnPEvent.Buffer != nullptr);
  if (event->NetPnPEvent.NetEvent == NetEventSetPower) {
    self->powerStates.push_back(*static_cast<ULONG*>(event->NetPnPEvent.Buffer));
  }
  if (event->NetPnPEvent.NetEvent == NetEventBindsComplete) self->bindsComplete = true;
  return wendrix::NDIS_STATUS_SUCCESS;
}

void TestProtocol::OnOidComplete(NDIS_HANDLE, NDIS_OID_REQUEST* request, NDIS_STATUS status) {
  // Works because request is the first member of OidBlock. The block lies on the stack of Oid,
  // which may return once done is set, so setting it has to come last.
  auto* block = reinterpret_cast<OidBlock*>(request);
  block->status = status;
  ++g_protocol->oidCompletions;
  NdisSetEvent(&block->done);
}

void TestProtocol::OnStatus(NDIS_HANDLE binding, NDIS_STATUS_INDICATION* indication) {
  auto* self = From(binding);
  self->statuses.push_back(indication->StatusCode);
  self->statusIrqls.push_back(KeGetCurrentIrql());
  if (indication->StatusCode == wendrix::NDIS_STATUS_LINK_STATE) {
    self->linkStates.push_back(static_cast<NDIS_LINK_STATE*>(indication->StatusBuffer)->MediaConnectState);
  }
}

void TestProtocol::OnReceive(NDIS_HANDLE binding, NET_BUFFER_LIST* lists, NDIS_PORT_NUMBER, ULONG count,
                             ULONG flags) {
  auto* self = From(binding);
  std::unique_lock lock(self->receiveLock);
  self->receiveIrql = KeGetCurrentIrql();
  self->receiveCalls.push_back(count);
  self->receiveFlags.push_back(flags);
  for (NET_BUFFER_LIST* nbl = lists; nbl != nullptr; nbl = nbl->Next)
    self->received.push_back(FrameOf(nbl->FirstNetBuffer));
  // With this flag the lists go back to their owner when the handler returns, so they may be
  // neither kept nor returned; the copies made above remain usable.
  if ((flags & NDIS_RECEIVE_FLAGS_RESOURCES) != 0) return;
  // The mutex is not recursive: a return that led to a new indication on this thread would lock it
  // again.
  lock.unlock();
  if (self->keepReceived) {
    for (NET_BUFFER_LIST* nbl = lists; nbl != nullptr; nbl = nbl->Next) self->kept.push_back(nbl);
    return;
  }
  NdisReturnNetBufferLists(self->bindingHandle, lists, NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
}

std::vector<std::vector<std::uint8_t>> TestProtocol::Received() {
  std::lock_guard lock(receiveLock);
  return received;
}

void TestProtocol::OnSendComplete(NDIS_HANDLE binding, NET_BUFFER_LIST* lists, ULONG) {
  auto* self = From(binding);
  if (self->inSend) ++self->completedInsideSend;
  while (lists != nullptr) {
    NET_BUFFER_LIST* next = lists->Next;
    lists->Next = nullptr;
    // The MDLs came from Send and are not freed along with the list, so they go first, while the
    // net buffer still leads to them.
    for (MDL* mdl = lists->FirstNetBuffer->MdlChain; mdl != nullptr;) {
      MDL* following = mdl->Next;
      NdisFreeMdl(mdl);
      mdl = following;
    }
    NdisFreeNetBufferList(lists);
    ++self->sendsCompleted;
    lists = next;
  }
}

void TestProtocol::Send(const std::vector<std::uint8_t>& frame, const std::vector<std::size_t>& chunks,
                        bool atDispatch) {
  MDL* first = nullptr;
  MDL* last = nullptr;
  std::size_t at = 0;
  for (std::size_t chunk : chunks) {
    // The MDL only describes memory, so the bytes stay in sendBuffers_; growing the outer vector
    // does not move them. Chunks {14, 46} of a 60-byte frame copy [0, 14) and [14, 60). The sizes
    // must add up to the frame's, which is the data length given to NDIS.
    sendBuffers_.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(at),
                              frame.begin() + static_cast<std::ptrdiff_t>(at + chunk));
    MDL* mdl = NdisAllocateMdl(nullptr, sendBuffers_.back().data(), static_cast<ULONG>(chunk));
    (first == nullptr ? first : last->Next) = mdl;
    last = mdl;
    at += chunk;
  }
  NET_BUFFER_LIST* nbl = NdisAllocateNetBufferAndNetBufferList(pool_, 8, 0, first, 0, frame.size());
  nbl->SourceHandle = bindingHandle;
  KIRQL old = PASSIVE_LEVEL;
  if (atDispatch) KeRaiseIrql(DISPATCH_LEVEL, &old);
  inSend = true;
  NdisSendNetBufferLists(bindingHandle, nbl, NDIS_DEFAULT_PORT_NUMBER,
                         atDispatch ? NDIS_SEND_FLAGS_DISPATCH_LEVEL : 0);
  inSend = false;
  if (atDispatch) KeLowerIrql(old);
}

NDIS_STATUS TestProtocol::Oid(NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer, ULONG length,
                              ULONG* bytes) {
  OidBlock block{};
  block.request.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1,
                          NDIS_SIZEOF_OID_REQUEST_REVISION_1};
  block.request.RequestType = type;
  block.request.RequestId =
      reinterpret_cast<void*>(static_cast<ULONG_PTR>(InterlockedIncrement(&requestId_)));
  // The query and set members of the DATA union share their layout, so this fills in both kinds of
  // request, and BytesWritten reads as BytesRead after a set.
  block.request.DATA.QUERY_INFORMATION.Oid = oid;
  block.request.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
  block.request.DATA.QUERY_INFORMATION.InformationBufferLength = length;
  NdisInitializeEvent(&block.done);
  NDIS_STATUS status = NdisOidRequest(bindingHandle, &block.request);
  if (status == wendrix::NDIS_STATUS_PENDING) {
    NdisWaitEvent(&block.done, 0);
    status = block.status;
  }
  if (bytes != nullptr) *bytes = block.request.DATA.QUERY_INFORMATION.BytesWritten;
  return status;
}

}  // namespace kplat::testing
