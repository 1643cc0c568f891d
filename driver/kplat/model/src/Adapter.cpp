// The in-memory adapter: bind and unbind, received frames, send completion,
// the adapter's side of OID requests, status indications and PnP events.

#include <algorithm>
#include <cstring>

#include "Fail.h"
#include "Model.h"
#include "Ndis.h"

namespace kplat::model::detail {
// Plays the network adapter beneath the registered protocol driver: it calls the driver's bind,
// unbind, PnP, receive, send-complete, OID-complete and status handlers as system work. A bind has
// to open the adapter before frames, status or PnP events can be delivered. Received frames become
// net buffer lists kept in outstanding until FreeIndicated releases them, while deferred sends and
// OID requests wait in pending lists until a test or the send thread completes them. State is
// guarded by mutex, which is released before a protocol handler is called. Indications are also
// serialised by receiveMutex, taken before mutex and never while holding it.
void RegisterAdapter(MemoryAdapter::Impl* impl);
void UnregisterAdapter(MemoryAdapter::Impl* impl);
}  // namespace kplat::model::detail

namespace kplat::model {

using detail::Fail;

namespace {

// Copies the object representation, so T must be trivially copyable; a ULONG gives a four-byte
// frame in host byte order.
template <typename T>
Frame BytesOf(const T& value) {
  Frame bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

}  // namespace

MemoryAdapter::Impl::Impl(AdapterConfig adapterConfig) : config(std::move(adapterConfig)) {
  // Each char of ifName is widened on its own, without decoding. For "eth0" the name has 14
  // characters.
  deviceName = u"\\DEVICE\\{" + std::u16string(config.ifName.begin(), config.ifName.end()) + u"}";
  deviceNameString.Buffer = deviceName.data();
  // Counted string lengths are in bytes and leave out the terminator: 14 characters give 28.
  // Buffer points into deviceName, so deviceName must not change afterwards.
  deviceNameString.Length = static_cast<USHORT>(deviceName.size() * sizeof(char16_t));
  deviceNameString.MaximumLength = deviceNameString.Length;
}

MemoryAdapter::Impl::~Impl() {
  {
    std::lock_guard lock(mutex);
    // Set under the mutex so that the send thread cannot miss it between testing its condition and
    // going to sleep. The join must come before any member the thread uses is destroyed.
    stopSendThread = true;
    sendWake.notify_all();
  }
  if (sendThread.joinable()) sendThread.join();
  JoinHelpers();
  // Records still here were not released through FreeIndicated. Their MDLs came from ModelMdl and
  // need an explicit free; the rest goes with the record.
  for (auto& [nbl, indicated] : outstanding) {
    for (MDL* mdl : indicated->mdls) detail::FreeModelMdl(mdl);
  }
}

// Takes the threads out under the mutex but joins them without it, because a helper that needs the
// mutex to finish would otherwise deadlock with the join.
void MemoryAdapter::Impl::JoinHelpers() {
  std::vector<std::thread> joining;
  {
    std::lock_guard lock(mutex);
    joining.swap(helpers);
  }
  for (auto& helper : joining) helper.join();
}

// Runs the protocol's bind handler to its end and checks that its status agrees with the open
// state: success must leave the adapter open, failure must leave it closed. With restart set, a
// successful bind is followed by a restart event.
NDIS_STATUS MemoryAdapter::Impl::Bind(bool restart) {
  detail::CheckMayBlock("a bind");
  const auto protocol = detail::Protocol();
  if (!protocol.registered) Fail("adapter bound without a registered protocol");
  {
    std::lock_guard lock(mutex);
    if (open) Fail("adapter bound twice");
  }
  NDIS_BIND_PARAMETERS parameters{};
  parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(NDIS_BIND_PARAMETERS)};
  parameters.AdapterName = &deviceNameString;
  parameters.MediaType = NdisMedium802_3;
  parameters.MtuSize = config.mtu;
  parameters.MacAddressLength = static_cast<USHORT>(config.mac.size());
  std::copy(config.mac.begin(), config.mac.end(), parameters.CurrentMacAddress);
  parameters.XmitLinkSpeed = parameters.RcvLinkSpeed = 1000000000;
  parameters.MediaConnectState = config.connectState;
  NDIS_STATUS status = 0;
  detail::AsSystem(
      [&] { status = protocol.characteristics.BindAdapterHandlerEx(protocol.context, this, &parameters); });
  // Helper threads have to end before open is read below, so that nothing they do changes the
  // result after the check.
  JoinHelpers();
  if (status == wendrix::NDIS_STATUS_PENDING) Fail("pending binds are not modelled");
  bool isOpen;
  {
    std::lock_guard lock(mutex);
    isOpen = open;
  }
  if (status == STATUS_SUCCESS && !isOpen) Fail("bind handler succeeded without opening the adapter");
  if (status != STATUS_SUCCESS && isOpen) Fail("bind handler failed and left the adapter open");
  if (status == STATUS_SUCCESS && restart) {
    NDIS_PROTOCOL_RESTART_PARAMETERS parameters{
        {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(NDIS_PROTOCOL_RESTART_PARAMETERS)}, config.mtu, 0};
    // PnP marks the adapter as running after the handler returns, which is what lets TryInject
    // deliver frames.
    PnP(NetEventRestart, &parameters, sizeof(parameters));
  }
  return status;
}

// Pauses a running adapter before calling the unbind handler, then insists that the handler closed
// it. An adapter that is not open gives success at once, so a repeated unbind does nothing.
NDIS_STATUS MemoryAdapter::Impl::Unbind() {
  detail::CheckMayBlock("an unbind");
  NDIS_HANDLE context;
  bool wasRunning;
  {
    std::lock_guard lock(mutex);
    if (!open) return STATUS_SUCCESS;
    context = bindingContext;
    wasRunning = running;
  }
  if (wasRunning) PnP(NetEventPause, nullptr, 0);
  const auto protocol = detail::Protocol();
  NDIS_STATUS status = 0;
  detail::AsSystem([&] { status = protocol.characteristics.UnbindAdapterHandlerEx(this, context); });
  JoinHelpers();
  if (status == wendrix::NDIS_STATUS_PENDING) Fail("pending unbinds are not modelled");
  std::lock_guard lock(mutex);
  if (open) Fail("unbind handler returned with the adapter still open");
  return status;
}

// Delivers one event synchronously, so buffer needs to live only until this returns. For a pause,
// running goes false before the handler is called; for a restart it goes true only after the
// handler returns, so TryInject is refused throughout both handlers.
NDIS_STATUS MemoryAdapter::Impl::PnP(NET_PNP_EVENT_CODE code, void* buffer, ULONG length) {
  detail::CheckMayBlock("a PnP event");
  NDIS_HANDLE context;
  {
    std::lock_guard lock(mutex);
    if (!open) Fail("PnP event on an adapter that is not open");
    context = bindingContext;
    if (code == NetEventPause) running = false;
  }
  if (code == NetEventPause) {
    // Taken with mutex already released, since Indicate locks receiveMutex first and then mutex;
    // the opposite order here could deadlock. As running is already false, a TryInject that gets
    // receiveMutex later is refused.
    std::lock_guard drained(receiveMutex);  // an indication in progress ends before the protocol pauses
  }
  NET_PNP_EVENT_NOTIFICATION notification{};
  notification.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(NET_PNP_EVENT_NOTIFICATION)};
  notification.NetPnPEvent = {code, buffer, length};
  const auto protocol = detail::Protocol();
  NDIS_STATUS status = 0;
  detail::AsSystem([&] { status = protocol.characteristics.NetPnPEventHandler(context, &notification); });
  if (code == NetEventRestart) {
    std::lock_guard lock(mutex);
    running = true;
  }
  return status;
}

// Answers a query or applies a set under the mutex, so callers must not hold it. A status set by
// FailOid comes first and leaves the state untouched. The packet filter and multicast list have
// their own rules; other OIDs work only when they have an entry in values.
NDIS_STATUS MemoryAdapter::Impl::ProcessOid(NDIS_OID_REQUEST* request) {
  std::lock_guard lock(mutex);
  const bool query = request->RequestType == NdisRequestQueryInformation;
  auto& q = request->DATA.QUERY_INFORMATION;
  auto& s = request->DATA.SET_INFORMATION;
  // The query and set views share a union and both begin with the OID, so one read serves both
  // request types.
  const NDIS_OID oid = q.Oid;
  if (auto failure = failures.find(oid); failure != failures.end()) return failure->second;
  auto answer = [&](const Frame& value) -> NDIS_STATUS {
    if (q.InformationBufferLength < value.size()) {
      // A short buffer receives no data, only the size needed: a four-byte value asked for with
      // two bytes gives BytesNeeded 4.
      q.BytesNeeded = static_cast<ULONG>(value.size());
      return wendrix::NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    if (!value.empty()) std::memcpy(q.InformationBuffer, value.data(), value.size());
    q.BytesWritten = static_cast<ULONG>(value.size());
    return STATUS_SUCCESS;
  };
  const auto* input = static_cast<const std::uint8_t*>(s.InformationBuffer);
  if (oid == OID_GEN_CURRENT_PACKET_FILTER) {
    if (query) return answer(BytesOf(packetFilter));
    if (s.InformationBufferLength < sizeof(ULONG)) {
      s.BytesNeeded = sizeof(ULONG);
      return wendrix::NDIS_STATUS_INVALID_LENGTH;
    }
    std::memcpy(&packetFilter, input, sizeof(ULONG));
    s.BytesRead = sizeof(ULONG);
    // Called with the mutex held, so the callback must not call adapter methods that lock it.
    if (filterChanged) filterChanged(packetFilter, multicast);
    return STATUS_SUCCESS;
  }
  if (oid == OID_802_3_MULTICAST_LIST) {
    if (query) {
      Frame list;
      for (const auto& mac : multicast) list.insert(list.end(), mac.begin(), mac.end());
      return answer(list);
    }
    // The list is a run of six-byte addresses: 12 bytes are two addresses, 13 are refused. Both
    // checks come before the clear, so a refused set keeps the old list; a length of zero empties
    // it.
    if (s.InformationBufferLength % 6 != 0) return wendrix::NDIS_STATUS_INVALID_LENGTH;
    if (s.InformationBufferLength / 6 > detail::MAX_MULTICAST_ADDRESSES)
      return wendrix::NDIS_STATUS_MULTICAST_FULL;
    multicast.clear();
    for (ULONG at = 0; at < s.InformationBufferLength; at += 6) {
      MacAddress mac;
      std::copy(input + at, input + at + 6, mac.begin());
      multicast.push_back(mac);
    }
    s.BytesRead = s.InformationBufferLength;
    if (filterChanged) filterChanged(packetFilter, multicast);
    return STATUS_SUCCESS;
  }
  auto value = values.find(oid);
  if (value == values.end()) return wendrix::NDIS_STATUS_NOT_SUPPORTED;
  if (query) return answer(value->second);
  // A set replaces the whole value, including its length, so later queries need a buffer of the
  // new size.
  value->second.assign(input, input + s.InformationBufferLength);
  s.BytesRead = s.InformationBufferLength;
  return STATUS_SUCCESS;
}

void MemoryAdapter::Impl::CompleteSendChain(std::vector<NET_BUFFER_LIST*> lists) {
  if (lists.empty()) return;
  // Rewrites each Next link, as the lists may have been queued with other links: a, b, c becomes a
  // to b to c to null.
  for (std::size_t i = 0; i < lists.size(); ++i)
    lists[i]->Next = i + 1 < lists.size() ? lists[i + 1] : nullptr;
  CompleteSendList(lists.front(), lists.size());
}

// Hands a linked chain back to the protocol. The count must equal the chain's length, because it
// is subtracted from sendsInFlight without walking the chain again.
void MemoryAdapter::Impl::CompleteSendList(NET_BUFFER_LIST* first, std::size_t count) {
  // Has to happen before the handler runs: from then on the protocol owns the lists and may reuse
  // or free them.
  for (NET_BUFFER_LIST* nbl = first; nbl != nullptr; nbl = nbl->Next) detail::SetNblInNdis(nbl, false);
  NDIS_HANDLE context;
  {
    std::lock_guard lock(mutex);
    sendsInFlight -= count;
    context = bindingContext;
  }
  auto complete = detail::Protocol().characteristics.SendNetBufferListsCompleteHandler;
  const ULONG flags = KeGetCurrentIrql() == DISPATCH_LEVEL ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0;
  complete(context, first, flags);
}

// Does not lock; the caller holds the mutex. Adds the lists lent through the port, when there is
// one, to those made from injected frames.
std::size_t MemoryAdapter::Impl::ReceivesOutstanding() {
  return outstanding.size() + (port != nullptr ? port->ReceivesOutstanding() : 0);
}

void MemoryAdapter::Impl::SendThreadLoop() {
  std::unique_lock lock(mutex);
  for (;;) {
    sendWake.wait(lock, [&] { return stopSendThread || !pendingSends.empty(); });
    // Reached with an empty queue only when stopping. Sends still queued at the stop are completed
    // first, and the loop ends on a later pass.
    if (pendingSends.empty()) return;
    std::vector<NET_BUFFER_LIST*> lists;
    lists.swap(pendingSends);
    // The completion handler may send again, and CompleteSendList takes the mutex itself, so the
    // batch is completed unlocked. Sends queued meanwhile form the next batch.
    lock.unlock();
    detail::AtDispatchAsSystem([&] { CompleteSendChain(std::move(lists)); });
    lock.lock();
  }
}

void MemoryAdapter::Impl::CheckIndicated(NET_BUFFER_LIST* nbl) {
  std::lock_guard lock(mutex);
  if (outstanding.count(nbl) == 0) {
    Fail("returning net buffer list %p, which was not indicated or was returned already",
         static_cast<void*>(nbl));
  }
}

// Removes the record under the mutex and frees its MDLs outside it. The net buffer list lives
// inside the record, so nbl is dangling once this returns.
void MemoryAdapter::Impl::FreeIndicated(NET_BUFFER_LIST* nbl) {
  CheckIndicated(nbl);
  std::unique_ptr<Indicated> indicated;
  {
    std::lock_guard lock(mutex);
    auto found = outstanding.find(nbl);
    indicated = std::move(found->second);
    outstanding.erase(found);
  }
  for (MDL* mdl : indicated->mdls) detail::FreeModelMdl(mdl);
}

MemoryAdapter::MemoryAdapter(AdapterConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {
  detail::RegisterAdapter(impl_.get());
}

MemoryAdapter::~MemoryAdapter() {
  bool open;
  {
    std::lock_guard lock(impl_->mutex);
    open = impl_->open;
  }
  // Unbinding calls the protocol's handler, so it is skipped when no protocol is registered. The
  // adapter is unregistered only afterwards and stays known while that handler runs.
  if (open && ProtocolRegistered()) impl_->Unbind();
  detail::UnregisterAdapter(impl_.get());
}

std::u16string MemoryAdapter::DeviceName() const { return impl_->deviceName; }

NDIS_STATUS MemoryAdapter::Bind(bool restart) { return impl_->Bind(restart); }
NDIS_STATUS MemoryAdapter::Unbind() { return impl_->Unbind(); }

bool MemoryAdapter::IsOpen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

void MemoryAdapter::Inject(const Frame& frame, const InjectOptions& options) {
  InjectChain({frame}, options);
}

// Builds one net buffer list per frame, links them and passes the chain to the receive handler at
// DISPATCH_LEVEL. With whenRunning set, an adapter that is not running gives false and nothing is
// built; without it, frames go in even while paused, but the adapter must be open.
bool MemoryAdapter::Impl::Indicate(const std::vector<Frame>& frames, const InjectOptions& options,
                                   bool whenRunning) {
  // One indication at a time per adapter, as from a single receive queue; a pause waits for it.
  std::lock_guard serial(receiveMutex);
  std::vector<NET_BUFFER_LIST*> lists;
  NDIS_HANDLE context;
  {
    std::lock_guard lock(mutex);
    if (whenRunning && !running) return false;
    if (!open) Fail("frames injected into an adapter that is not open");
    context = bindingContext;
    for (const Frame& frame : frames) {
      auto indicated = std::make_unique<Impl::Indicated>();
      std::vector<std::size_t> sizes;
      std::size_t at = 0;
      // Cuts the frame into MDL-sized parts. A 100-byte frame with split 14, 20 gives 14, 20 and
      // the remaining 66; with split 60, 60, 60 it gives 60 and 40, and the last entry is not
      // used.
      for (std::size_t part : options.split) {
        if (at == frame.size()) break;
        sizes.push_back(std::min(part, frame.size() - at));
        at += sizes.back();
      }
      // Adds the remainder, and also gives an empty frame one part of size zero, since the chain
      // needs a first MDL.
      if (at < frame.size() || sizes.empty()) sizes.push_back(frame.size() - at);
      at = 0;
      for (std::size_t part = 0; part < sizes.size(); ++part) {
        // Only the first buffer has unused bytes in front. With offset 2 and a first part of 14,
        // the buffer is 16 bytes and the data starts at index 2.
        const std::size_t lead = part == 0 ? options.offset : 0;
        std::vector<std::uint8_t> buffer(lead + sizes[part]);
        std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(at), sizes[part],
                    buffer.begin() + static_cast<std::ptrdiff_t>(lead));
        at += sizes[part];
        indicated->buffers.push_back(std::move(buffer));
        auto& stored = indicated->buffers.back();
        indicated->mdls.push_back(detail::ModelMdl(stored.data(), static_cast<ULONG>(stored.size())));
        if (part > 0) indicated->mdls[part - 1]->Next = indicated->mdls[part];
      }
      auto& nb = indicated->nb;
      nb.MdlChain = nb.CurrentMdl = indicated->mdls.front();
      // The offset skips the leading bytes, which DataLength does not count.
      nb.CurrentMdlOffset = nb.DataOffset = options.offset;
      nb.DataLength = static_cast<ULONG>(frame.size());
      indicated->nbl.FirstNetBuffer = &nb;
      indicated->nbl.SourceHandle = this;
      if (!lists.empty()) lists.back()->Next = &indicated->nbl;
      lists.push_back(&indicated->nbl);
      // The key is the address of the list inside the heap record, so it stays valid when the
      // record changes owner. Registered before the indication, because the protocol may return
      // the list from within its receive handler.
      outstanding.emplace(&indicated->nbl, std::move(indicated));
    }
  }
  const ULONG flags =
      NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | (options.resources ? NDIS_RECEIVE_FLAGS_RESOURCES : 0);
  auto receive = detail::Protocol().characteristics.ReceiveNetBufferListsHandler;
  detail::AtDispatchAsSystem([&] {
    receive(context, lists.front(), NDIS_DEFAULT_PORT_NUMBER, static_cast<ULONG>(lists.size()), flags);
  });
  // Without the resources flag the protocol owns the lists and may already have returned them, so
  // their pointers must not be followed from here on.
  if (!options.resources) return true;
  // With the resources flag the protocol may use the lists only during the call. Each must still
  // be outstanding, and the model then takes it back itself.
  for (NET_BUFFER_LIST* nbl : lists) {
    {
      std::lock_guard lock(mutex);
      if (outstanding.count(nbl) == 0)
        Fail("a list indicated with NDIS_RECEIVE_FLAGS_RESOURCES was returned");
    }
    FreeIndicated(nbl);
  }
  return true;
}

// Indicates lists that belong to the port instead of building them from frames. On false nothing
// was lent, so the chain remains the caller's.
bool MemoryAdapter::Impl::IndicatePortChain(NET_BUFFER_LIST* first, ULONG count) {
  std::lock_guard serial(receiveMutex);
  NDIS_HANDLE context;
  {
    std::lock_guard lock(mutex);
    if (!running) return false;
    context = bindingContext;
  }
  // Must come before the handler, which may return lists while it is still running.
  port->Lend(first);
  auto receive = detail::Protocol().characteristics.ReceiveNetBufferListsHandler;
  detail::AtDispatchAsSystem(
      [&] { receive(context, first, NDIS_DEFAULT_PORT_NUMBER, count, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL); });
  return true;
}

void MemoryAdapter::InjectChain(const std::vector<Frame>& frames, const InjectOptions& options) {
  impl_->Indicate(frames, options, false);
}

bool MemoryAdapter::TryInject(const Frame& frame) { return impl_->Indicate({frame}, {}, true); }

std::size_t MemoryAdapter::ReceivesOutstanding() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ReceivesOutstanding();
}

void MemoryAdapter::SetSendCompletion(Completion mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->sendMode = mode;
  if (mode == Completion::Threaded && !impl_->sendThread.joinable()) {
    // Started once and kept for later mode changes. It holds a plain pointer rather than a share
    // of the Impl, whose destructor joins it.
    impl_->sendThread = std::thread([impl = impl_.get()] { impl->SendThreadLoop(); });
  }
}

void MemoryAdapter::SetSendStatus(NDIS_STATUS status) {
  std::lock_guard lock(impl_->mutex);
  impl_->sendStatus = status;
}

std::size_t MemoryAdapter::CompleteSends() {
  std::vector<NET_BUFFER_LIST*> lists;
  {
    std::lock_guard lock(impl_->mutex);
    // In threaded mode the send thread empties pendingSends, so completing by hand would compete
    // with it.
    if (impl_->sendMode == Completion::Threaded) Fail("CompleteSends with threaded completion");
    lists.swap(impl_->pendingSends);
  }
  // Counted before the vector is moved away. Sends made from the completion handler wait for the
  // next call and are not included.
  const std::size_t count = lists.size();
  detail::AtDispatchAsSystem([&] { impl_->CompleteSendChain(std::move(lists)); });
  return count;
}

std::size_t MemoryAdapter::SendsInFlight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sendsInFlight;
}

void MemoryAdapter::SetTransmitSink(std::function<void(const Frame&)> sink, bool keepSent) {
  std::lock_guard lock(impl_->mutex);
  impl_->transmitSink = std::move(sink);
  impl_->keepSent = keepSent;
}

std::vector<Frame> MemoryAdapter::SentFrames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sent;
}

std::vector<Frame> MemoryAdapter::TakeSentFrames() {
  std::lock_guard lock(impl_->mutex);
  return std::exchange(impl_->sent, {});
}

void MemoryAdapter::SetOidCompletion(Completion mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->oidMode = mode;
}

// Completes the requests queued so far in their order, and evaluates each one only now, so values
// or failures set since it was queued apply. Requests queued by the completion handler wait for
// the next call.
std::size_t MemoryAdapter::CompleteOids() {
  std::vector<NDIS_OID_REQUEST*> requests;
  NDIS_HANDLE context;
  {
    std::lock_guard lock(impl_->mutex);
    requests.swap(impl_->pendingOids);
    context = impl_->bindingContext;
  }
  auto complete = detail::Protocol().characteristics.OidRequestCompleteHandler;
  for (NDIS_OID_REQUEST* request : requests) {
    const NDIS_STATUS status = impl_->ProcessOid(request);
    detail::AtDispatchAsSystem([&] { complete(context, request, status); });
  }
  return requests.size();
}

void MemoryAdapter::SetOidValue(NDIS_OID oid, Frame value) {
  std::lock_guard lock(impl_->mutex);
  impl_->values[oid] = std::move(value);
}

void MemoryAdapter::FailOid(NDIS_OID oid, NDIS_STATUS status) {
  std::lock_guard lock(impl_->mutex);
  // Success removes the injected failure, so the OID is answered normally again.
  if (status == STATUS_SUCCESS) {
    impl_->failures.erase(oid);
  } else {
    impl_->failures[oid] = status;
  }
}

ULONG MemoryAdapter::PacketFilter() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->packetFilter;
}

std::vector<MacAddress> MemoryAdapter::MulticastList() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->multicast;
}

std::vector<OidRecord> MemoryAdapter::OidLog() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->oidLog;
}

void MemoryAdapter::SetOpenCompletion(Completion mode) {
  if (mode == Completion::Deferred) Fail("adapter open and close complete inline or threaded");
  std::lock_guard lock(impl_->mutex);
  impl_->openMode = mode;
}

void MemoryAdapter::FailOpen(NDIS_STATUS status) {
  std::lock_guard lock(impl_->mutex);
  impl_->openFailure = status;
}

void MemoryAdapter::SetLinkState(NDIS_MEDIA_CONNECT_STATE state, KIRQL irql) {
  {
    std::lock_guard lock(impl_->mutex);
    // Stored before the indication, so a later bind reports the same state. The indication itself
    // requires an open adapter.
    impl_->config.connectState = state;
  }
  NDIS_LINK_STATE linkState{};
  linkState.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(NDIS_LINK_STATE)};
  linkState.MediaConnectState = state;
  IndicateStatus(wendrix::NDIS_STATUS_LINK_STATE, BytesOf(linkState), irql);
}

// Calls the status handler synchronously at the given IRQL, which must not be below the caller's
// because KeRaiseIrql only raises.
void MemoryAdapter::IndicateStatus(NDIS_STATUS code, const Frame& buffer, KIRQL irql) {
  if (irql != PASSIVE_LEVEL && irql != DISPATCH_LEVEL) Fail("status indicated at IRQL %u", irql);
  NDIS_HANDLE context;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open) Fail("status indicated on an adapter that is not open");
    context = impl_->bindingContext;
  }
  // The handler gets a private, writable copy that lasts only for the call; an empty buffer is
  // passed as null with size 0.
  Frame copy = buffer;
  NDIS_STATUS_INDICATION indication{};
  indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, 1, NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
  indication.SourceHandle = impl_.get();
  indication.StatusCode = code;
  indication.StatusBuffer = copy.empty() ? nullptr : copy.data();
  indication.StatusBufferSize = static_cast<ULONG>(copy.size());
  auto status = detail::Protocol().characteristics.StatusHandlerEx;
  KIRQL old;
  KeRaiseIrql(irql, &old);
  detail::AsSystem([&] { status(context, &indication); });
  KeLowerIrql(old);
}

NDIS_STATUS MemoryAdapter::SetPower(NDIS_DEVICE_POWER_STATE state) {
  // The event carries the address of this local, so the handler must not keep the pointer.
  NDIS_DEVICE_POWER_STATE value = state;
  return impl_->PnP(NetEventSetPower, &value, sizeof(value));
}

NDIS_STATUS MemoryAdapter::Pause() { return impl_->PnP(NetEventPause, nullptr, 0); }

NDIS_STATUS MemoryAdapter::Restart(bool withParameters) {
  NDIS_PROTOCOL_RESTART_PARAMETERS parameters{
      {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(NDIS_PROTOCOL_RESTART_PARAMETERS)}, impl_->config.mtu, 0};
  // Without parameters the handler sees a null buffer of length 0, so both forms of the event can
  // be exercised.
  return withParameters ? impl_->PnP(NetEventRestart, &parameters, sizeof(parameters))
                        : impl_->PnP(NetEventRestart, nullptr, 0);
}

NDIS_STATUS MemoryAdapter::PnPEvent(NET_PNP_EVENT_CODE code, void* buffer, ULONG length) {
  return impl_->PnP(code, buffer, length);
}

}  // namespace kplat::model
