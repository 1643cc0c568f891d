/*
 * Binds a small test protocol to an in-memory adapter and gives tests direct access to the data
 * path of the resulting binding. The constructor registers the protocol and then binds, which runs
 * BindHandler; that creates the BindingContext and records it in State(), where Binding() finds
 * it. NDIS calls plain functions with no harness pointer, so the handlers share that one static
 * record and one harness can live at a time. Frames enter through the adapter or by a direct call
 * of the receive handler, and send completions pass through SendComplete. The destructor takes
 * everything down in an order that keeps the context usable until the adapter is gone.
 */
#include "DataPathHarness.h"

#include <gtest/gtest.h>

#include <utility>

#include "ByteOrder.h"
#include "DataPathControl.h"
#include "DriverGlobals.h"
#include "PacketBuilders.h"
#include "ReceivePath.h"
#include "RingUserMappings.h"
#include "StreamResources.h"
#include "TransmitPath.h"

namespace wendrix::test {

using namespace kplat;

namespace {

struct ProtocolState {
  NDIS_HANDLE protocol = nullptr;
  BindingContext* binding = nullptr;
  std::function<void()> sendCompletionHook;
};

ProtocolState& State() {
  static ProtocolState state;
  return state;
}

NDIS_STATUS BindHandler(NDIS_HANDLE, NDIS_HANDLE bindContext, NDIS_BIND_PARAMETERS* parameters) {
  // The allocation starts with the one reference set below, which the harness destructor drops
  // with DerefBinding.
  auto* binding = static_cast<BindingContext*>(PoolAlloc(sizeof(BindingContext), PoolTag("Nuio")));
  if (binding == nullptr) return NDIS_STATUS_RESOURCES;
  *binding = BindingContext{};
  // Has to follow the assignment above, which would otherwise overwrite the initialised locks.
  InitializeBindingLocks(binding);
  binding->RefCount = 1;
  NET_BUFFER_LIST_POOL_PARAMETERS pool{};
  pool.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(pool)};
  pool.ProtocolId = NDIS_PROTOCOL_ID_IPX;
  // ReceiveWithDataLength takes a list together with its net buffer from this pool, which NDIS
  // allows only for pools created with this flag.
  pool.fAllocateNetBuffer = true;
  pool.PoolTag = PoolTag("Nuio");
  binding->NblPool = NdisAllocateNetBufferListPool(State().protocol, &pool);
  NDIS_MEDIUM medium = NdisMedium802_3;
  ULONG selected = 0;
  NDIS_OPEN_PARAMETERS open{};
  open.AdapterName = parameters->AdapterName;
  open.MediumArray = &medium;
  open.MediumArraySize = 1;
  open.SelectedMediumIndex = &selected;
  // The binding passed here is the context that NDIS hands back to the unbind, PnP and completion
  // handlers.
  const NDIS_STATUS status =
      NdisOpenAdapterEx(State().protocol, binding, &open, bindContext, &binding->BindingHandle);
  // The open has to finish inside the call: OpenComplete does nothing, so a pending status counts
  // as a failure here.
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  binding->Flags = BINDING_STATE_BOUND;
  // A binding starts paused and runs once the restart event reaches PnPHandler.
  SetAdapterRunState(binding, RUN_STATE_PAUSED);
  State().binding = binding;
  return status;
}

// Closes the adapter but neither frees the context nor clears State().binding, because the harness
// destructor still drops its reference afterwards.
NDIS_STATUS UnbindHandler(NDIS_HANDLE, NDIS_HANDLE context) {
  auto* binding = static_cast<BindingContext*>(context);
  SetAdapterRunState(binding, RUN_STATE_UNBINDING);
  NdisCloseAdapterEx(binding->BindingHandle);
  binding->BindingHandle = nullptr;
  binding->Flags = BINDING_STATE_CLOSED;
  return NDIS_STATUS_SUCCESS;
}

// Only restart and pause change the run state; other events are accepted without effect.
NDIS_STATUS PnPHandler(NDIS_HANDLE context, NET_PNP_EVENT_NOTIFICATION* event) {
  auto* binding = static_cast<BindingContext*>(context);
  if (event->NetPnPEvent.NetEvent == NetEventRestart) SetAdapterRunState(binding, RUN_STATE_RUNNING);
  if (event->NetPnPEvent.NetEvent == NetEventPause) SetAdapterRunState(binding, RUN_STATE_PAUSED);
  return NDIS_STATUS_SUCCESS;
}

void SendComplete(NDIS_HANDLE context, NET_BUFFER_LIST* lists, ULONG flags) {
  // Calling an empty std::function throws, so the hook is tested first.
  if (State().sendCompletionHook) State().sendCompletionHook();
  OnSendComplete(context, lists, flags);
}

void OpenComplete(NDIS_HANDLE, NDIS_STATUS) {}
void CloseComplete(NDIS_HANDLE) {}
void OidComplete(NDIS_HANDLE, NDIS_OID_REQUEST*, NDIS_STATUS) {}
void StatusHandler(NDIS_HANDLE, NDIS_STATUS_INDICATION*) {}

// As the driver does: a process that exits takes its ring mappings with it.
void OnProcessNotify(PEPROCESS process, HANDLE, PS_CREATE_NOTIFY_INFO* createInfo) {
  // A null createInfo is how Windows reports a process exit. The routine is registered before the
  // adapter binds, so the binding can still be null.
  if (createInfo == nullptr && State().binding != nullptr) UnmapRingsOfProcess(State().binding, process);
}

void RegisterProtocol() {
  // RtlInitUnicodeString stores a pointer to this buffer and copies nothing; being static, the
  // buffer outlives the call.
  static char16_t name[] = u"WendrixDataPathTest";
  NDIS_PROTOCOL_DRIVER_CHARACTERISTICS characteristics{};
  characteristics.Header = {NDIS_OBJECT_TYPE_PROTOCOL_DRIVER_CHARACTERISTICS,
                            NDIS_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_2,
                            NDIS_SIZEOF_PROTOCOL_DRIVER_CHARACTERISTICS_REVISION_2};
  characteristics.MajorNdisVersion = 6;
  characteristics.MinorNdisVersion = 80;
  RtlInitUnicodeString(&characteristics.Name, name);
  characteristics.BindAdapterHandlerEx = BindHandler;
  characteristics.UnbindAdapterHandlerEx = UnbindHandler;
  characteristics.OpenAdapterCompleteHandlerEx = OpenComplete;
  characteristics.CloseAdapterCompleteHandlerEx = CloseComplete;
  characteristics.NetPnPEventHandler = PnPHandler;
  characteristics.OidRequestCompleteHandler = OidComplete;
  characteristics.StatusHandlerEx = StatusHandler;
  characteristics.ReceiveNetBufferListsHandler = OnReceiveNetBufferLists;
  characteristics.SendNetBufferListsCompleteHandler = SendComplete;
  ASSERT_EQ(NdisRegisterProtocolDriver(nullptr, &characteristics, &State().protocol), NDIS_STATUS_SUCCESS);
}

}  // namespace

// The address is in host order and is the same one AddRxStream stores in slot k, so a frame built
// for RxGroup(k) carries the group of that slot.
std::uint32_t RxGroup(std::uint32_t k) { return kMulticastBase + RX_GROUP_OFFSET + k; }

PacketConfig MakeConfig(std::uint32_t rate, std::uint32_t inputChannels, std::uint32_t outputChannels,
                        std::uint32_t bufferSize) {
  PacketConfig config{};
  // Both choices make a packet of half a millisecond: 48 / 96000 = 24 / 48000 = 0.5 ms. Any rate
  // other than 96000 gets 24 samples.
  const std::uint32_t samples = rate == 96000 ? 48 : 24;
  config.SampleRate = rate;
  // The field has eight bits: 48 * 3 = 144 fits, while 96 samples would need 288.
  config.BytesPerChannelPerPacket = static_cast<std::uint8_t>(samples * 3);
  config.InputChannels = inputChannels;
  config.OutputChannels = outputChannels;
  config.SamplesPerPacket = static_cast<std::uint8_t>(samples);
  config.BytesPerSample = 3;
  config.BufferSize = bufferSize;
  // The record holds addresses in network order: 0xEF450100 is swapped to 0x000145EF, which a
  // little-endian machine stores as the bytes EF 45 01 00.
  config.MulticastBase = ByteSwap32(kMulticastBase);
  config.InterfaceAddress = ByteSwap32(kInterface);
  return config;
}

Frame RtpFrame(std::uint32_t group, std::uint16_t sequence, const std::vector<std::uint8_t>& payload,
               std::uint16_t port) {
  Frame frame(RTP_FRAME_HEADER_SIZE + payload.size(), 0);
  std::uint8_t mac[6];
  MulticastMac(group, mac);
  const std::uint8_t source[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  BuildEthernetHeader(frame.data(), mac, source);
  // The lengths nest: IPv4 counts 20 + 8 + 12 = 40 header bytes and UDP counts 8 + 12 = 20. A
  // payload of 576 bytes gives 616 and 596.
  BuildIpv4Header(frame.data() + IPV4_OFFSET, 0xC0A80114, group,
                  static_cast<std::uint16_t>(payload.size() + 40));
  BuildUdpHeader(frame.data() + UDP_OFFSET, 5004, port, static_cast<std::uint16_t>(payload.size() + 20));
  // The timestamp advances by 24 per packet whatever the configured rate, and returns to 0 when
  // the 16-bit sequence wraps.
  BuildRtpHeader(frame.data() + RTP_OFFSET, 98, sequence, sequence * 24u, 0x1234);
  std::copy(payload.begin(), payload.end(), frame.begin() + RTP_FRAME_HEADER_SIZE);
  return frame;
}

Frame SapFrame(std::uint8_t flags, std::size_t length, std::uint32_t group) {
  // `length` must be at least RTP_FRAME_HEADER_SIZE, or the unsigned subtraction wraps to a huge
  // size.
  Frame frame = RtpFrame(group, 0, std::vector<std::uint8_t>(length - RTP_FRAME_HEADER_SIZE, 0), 9875);
  // Byte 42 follows 14 Ethernet, 20 IPv4 and 8 UDP bytes, so the flags replace the first byte of
  // the RTP header built above.
  frame[42] = flags;
  // Byte 67 becomes 'a', byte 92 'z' and byte 93 'a' again.
  for (std::size_t i = SAP_TEXT_OFFSET; i < length; ++i)
    frame[i] = static_cast<std::uint8_t>('a' + (i - 67) % 26);
  return frame;
}

DataPathHarness::DataPathHarness(kplat::model::Options options)
    : session_(std::make_unique<kplat::model::Session>(options)) {
  // Globals outlives a harness, so values of an earlier test would otherwise carry over.
  Globals = DriverGlobals{};
  // Work items only carry the device object back to their routine.
  static int controlDevice;
  Globals.ControlDeviceObject = reinterpret_cast<PDEVICE_OBJECT>(&controlDevice);
  // Cleared before RegisterProtocol, which stores the new protocol handle in it.
  State() = ProtocolState{};
  RegisterProtocol();
  EXPECT_EQ(PsSetCreateProcessNotifyRoutineEx(OnProcessNotify, false), STATUS_SUCCESS);
  adapter_ = std::make_unique<kplat::model::MemoryAdapter>();
  EXPECT_EQ(adapter_->Bind(), NDIS_STATUS_SUCCESS);
}

// Sends are completed first so that no list is in flight when the stream resources go. The
// reference is dropped only after the adapter, since UnbindHandler still writes to the context,
// and the session goes last because the other steps call into the model.
DataPathHarness::~DataPathHarness() {
  BindingContext* binding = Binding();
  adapter_->CompleteSends();
  FreeStreamResources(binding);
  adapter_.reset();
  DerefBinding(binding);
  NdisDeregisterProtocolDriver(State().protocol);
  PsSetCreateProcessNotifyRoutineEx(OnProcessNotify, true);
  State() = ProtocolState{};
  session_.reset();
}

BindingContext* DataPathHarness::Binding() const { return State().binding; }

void DataPathHarness::Configure(const PacketConfig& config) {
  PacketConfigPlan plan{};
  // The plan is worked out from the current driver-wide and binding values before anything
  // changes; if it is refused, the assertion returns and the binding keeps its old configuration.
  ASSERT_TRUE(PlanPacketConfig(config, ReadSamplesPerPacket(), Binding()->TxBacklogTarget, &plan));
  ApplyPacketConfig(Binding(), config, plan);
}

bool DataPathHarness::Open() {
  // Frees first so that a repeated Open replaces the resources. The flags are reset even when the
  // allocation fails.
  FreeStreamResources(Binding());
  const bool allocated = AllocateStreamResources(Binding());
  ResetStreamFlags(Binding());
  return allocated;
}

void DataPathHarness::Close() {
  ResetStreamFlags(Binding());
  FreeStreamResources(Binding());
}

void DataPathHarness::AddRxStream(std::uint32_t index, std::int32_t channels, std::int32_t samplesPerPacket) {
  BindingContext* binding = Binding();
  KIRQL oldIrql;
  // The slot is cleared and refilled under the lock, so code that takes the same lock never sees a
  // half-filled stream. `index` is not checked and must lie within the table.
  KeAcquireSpinLock(&binding->StreamTableLock, &oldIrql);
  RxStreamSlot& stream = binding->RxStreams[index];
  stream = RxStreamSlot{};
  stream.PayloadType = 98;
  stream.SampleRate = samplesPerPacket == 48 ? 96000 : 48000;
  stream.Channels = channels;
  // Holds for both rates: 48 samples at 96000 and 24 at 48000 last 500 microseconds.
  stream.PacketTimeUs = 500;
  stream.SamplesPerPacket = samplesPerPacket;
  stream.GroupAddress = RxGroup(index);
  KeReleaseSpinLock(&binding->StreamTableLock, oldIrql);
}

void DataPathHarness::Receive(const Frame& frame, const kplat::model::InjectOptions& options) {
  adapter_->Inject(frame, options);
}

void DataPathHarness::ReceiveWithDataLength(const Frame& frame, std::uint32_t dataLength) {
  // The MDL needs a writable buffer and the frame is const, hence the copy.
  Frame buffer = frame;
  PMDL mdl = NdisAllocateMdl(nullptr, buffer.data(), static_cast<ULONG>(buffer.size()));
  ASSERT_NE(mdl, nullptr);
  NET_BUFFER_LIST* list = NdisAllocateNetBufferAndNetBufferList(Binding()->NblPool, 0, 0, mdl, 0, dataLength);
  ASSERT_NE(list, nullptr);
  {
    kplat::model::AtDispatch atDispatch;
    // With the RESOURCES flag the lists stay the caller's once the handler returns, which is why
    // they can be freed right below.
    OnReceiveNetBufferLists(Binding(), list, NDIS_DEFAULT_PORT_NUMBER, 1,
                            NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_RESOURCES);
  }
  NdisFreeNetBufferList(list);
  NdisFreeMdl(mdl);
}

// An empty function removes the hook. State() is read without a lock, so set it while no
// completion can run on another thread.
void DataPathHarness::OnSendCompletion(std::function<void()> hook) {
  State().sendCompletionHook = std::move(hook);
}

RingHeader* DataPathHarness::RxHeader() const {
  return reinterpret_cast<RingHeader*>(Binding()->RxRing.Memory);
}
RingHeader* DataPathHarness::TxHeader() const {
  return reinterpret_cast<RingHeader*>(Binding()->TxRing.Memory);
}

// Positions are running counts, not indexes. By the slot arithmetic in the end-to-end test,
// position 5001 with slots of 1152 bytes lies at 192 + 1 * 1152 = 1344.
std::uint8_t* DataPathHarness::RxSlot(std::uint64_t position) const {
  return Binding()->RxRing.Memory + RingSlotOffset(position, Binding()->RxRing.SlotSize);
}

std::uint8_t* DataPathHarness::TxSlot(std::uint64_t position) const {
  return Binding()->TxRing.Memory + RingSlotOffset(position, Binding()->TxRing.SlotSize);
}

// `produced` is the new total, not an increment: 12 means positions 0 to 11 are ready. Fill the
// slots first; the store itself imposes no order on other threads' view of them.
void DataPathHarness::PublishTx(std::uint64_t produced) {
  WriteNoFence64(reinterpret_cast<volatile LONG64*>(&TxHeader()->ProducedPosition),
                 static_cast<LONG64>(produced));
}

}  // namespace wendrix::test
