/*
 * Carries the driver's control requests and keeps the shared state in step with what the driver
 * accepted. A request builds a RequestScope, checks CanSend, sends, judges the reply by status, by
 * returned bytes or by both, and only then updates the shared fields. The usual path is
 * QueryBinding, which also sends the configuration, then OpenDevice with the name it found, then
 * the ring mappings. OpenDevice and SetPacketConfig together record which geometry the rings were
 * made for, and RingsMatchConfig compares that with the current configuration.
 */
#include "TransportDevice.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "WendrixIoctl.h"
#include "platform/DeviceClient.h"

namespace {

using platform::DeviceReply;
using platform::NO_HANDLE;

// The success rule of most requests: the driver did it and said so in bytes.
bool ReturnedBytes(const DeviceReply& reply) { return reply.Succeeded() && reply.information != 0; }

// One control request under the request mutex of the own slot. Without a slot
// there is no mutex to take and nothing may be sent. A reply that says the
// device went away marks the handle lost, so that the next init opens anew.
class RequestScope {
 public:
  // The slot's handles are copied first because the lock is built from the copy, so handles_ must
  // stay declared before lock_. The copy also keeps StateMutex usable after Release. Without a
  // call to Release, the request lock is held until the scope ends.
  explicit RequestScope(SharedDriverStateView& view)
      : view_(view), handles_(view.OwnSlot()), lock_(handles_.request) {}

  bool CanSend() const { return handles_.device != NO_HANDLE; }
  platform::Handle StateMutex() const { return handles_.state; }

  DeviceReply Send(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                   std::uint32_t outputLength) {
    const DeviceReply reply =
        platform::DeviceControl(handles_.device, code, input, inputLength, output, outputLength);
    if (reply.status == platform::DEVICE_STATUS_DEVICE_REMOVED) view_.MarkDeviceLost(handles_.device);
    return reply;
  }
  void Release() { lock_.Release(); }

 private:
  SharedDriverStateView& view_;
  SlotHandles handles_;
  SharedStateLock lock_;
};

}  // namespace

// Both buffers start zeroed, and a failed allocation leaves a null pointer instead of throwing.
// The methods that use the buffers therefore test for null first.
TransportDevice::TransportDevice(SharedDriverStateView& state)
    : state_(state),
      bindingBuffer(new (std::nothrow) std::uint8_t[BINDING_BUFFER_SIZE]()),
      streamStatus_(new (std::nothrow) StreamStatusTable()) {}

TransportDevice::~TransportDevice() = default;

bool TransportDevice::OpenDevice(const char16_t* name, std::uint32_t length) {
  RequestScope request(state_);
  if (!request.CanSend() || name == nullptr || length == 0 || length > MAX_OPEN_DEVICE_NAME_LENGTH)
    return false;
  const DeviceReply reply = request.Send(wendrix::IOCTL_OPEN_DEVICE, name, length, nullptr, 0);
  request.Release();
  if (!ReturnedBytes(reply)) return false;
  // The rings are sized at the open from the configuration that this binding
  // took last; known only when that was the shared one.
  const std::uint8_t index = name == BindingName() ? describedIndex_ : BOUND_INDEX_NONE;
  SharedStateLock lock(request.StateMutex());
  SharedDriverState* state = state_.State();
  if (state != nullptr) {
    state->OpenIndex = index;
    // With describedIndex_ 2 and ConfiguredIndex 2, the configured geometry becomes the ring
    // geometry. With ConfiguredIndex 1 it becomes RING_GEOMETRY_UNKNOWN, and RingsMatchConfig then
    // answers false.
    const bool took = index != BOUND_INDEX_NONE && state->ConfiguredIndex == index;
    state->RingGeometry = took ? state->ConfiguredGeometry : RING_GEOMETRY_UNKNOWN;
  }
  return true;
}

bool TransportDevice::CloseDevice() {
  RequestScope request(state_);
  if (!request.CanSend()) return false;
  // The status alone decides here; unlike the open, no returned bytes are required.
  return request.Send(wendrix::IOCTL_CLOSE_DEVICE, nullptr, 0, nullptr, 0).Succeeded();
}

bool TransportDevice::QueryBinding(std::uint32_t index) {
  RequestScope request(state_);
  if (!request.CanSend() || !bindingBuffer) return false;
  // Cleared before the request, so that after a failed query BindingName returns null instead of
  // the name of an earlier binding.
  bindingReplyLength_ = 0;
  const DeviceReply reply = request.Send(wendrix::IOCTL_QUERY_BINDING, &index, sizeof index,
                                         bindingBuffer.get(), BINDING_BUFFER_SIZE);
  // Released here because SetPacketConfig below takes the request lock itself.
  request.Release();
  // The reply is judged by its size: it must be longer than the fixed record, or there is no room
  // for a name behind it. The length kept is capped at the buffer's 512 bytes, which bounds the
  // later checks in DescribedName.
  if (reply.information <= sizeof(wendrix::BindingInfo)) return false;
  bindingReplyLength_ = std::min(reply.information, BINDING_BUFFER_SIZE);
  describedIndex_ = index < BOUND_INDEX_NONE ? static_cast<std::uint8_t>(index) : BOUND_INDEX_NONE;
  SetPacketConfig();
  return true;
}

bool TransportDevice::SetPacketConfig() {
  RequestScope request(state_);
  wendrix::PacketConfig* config = state_.Config();
  if (!request.CanSend() || config == nullptr) return false;
  // A private copy is sent, and the geometry below is computed from the same copy. If the shared
  // configuration changes during the request, the record still describes what the driver was
  // given.
  const wendrix::PacketConfig sent = *config;
  const DeviceReply reply = request.Send(wendrix::IOCTL_SET_PACKET_CONFIG, &sent, sizeof sent, nullptr, 0);
  request.Release();
  if (!ReturnedBytes(reply)) return false;
  config->Valid = 1;
  SharedStateLock lock(request.StateMutex());
  SharedDriverState* state = state_.State();
  // The accepted configuration is credited to the binding recorded as open at this moment.
  // OpenDevice later compares this index with the one it opens.
  state->ConfiguredIndex = state->OpenIndex;
  state->ConfiguredGeometry = RingGeometryOf(sent);
  return true;
}

bool TransportDevice::SetTxEnable(std::uint8_t value) {
  RequestScope request(state_);
  if (!request.CanSend()) return false;
  // Read without the state mutex, under the request lock only. The cache is written only after the
  // driver returned bytes, so a value it did not confirm is sent again on the next call.
  if (ReadByte(&SharedDriverState::TxEnableCache, NO_HANDLE) == value) return true;
  const DeviceReply reply = request.Send(wendrix::IOCTL_SET_TX_ENABLE, &value, 1, nullptr, 0);
  request.Release();
  if (!ReturnedBytes(reply)) return false;
  WriteByte(&SharedDriverState::TxEnableCache, value, request.StateMutex());
  return true;
}

std::uint8_t TransportDevice::GetTxEnable() {
  RequestScope request(state_);
  if (!request.CanSend()) return 0;
  std::uint8_t value = 0;
  const DeviceReply reply = request.Send(wendrix::IOCTL_GET_TX_ENABLE, nullptr, 0, &value, 1);
  request.Release();
  if (!ReturnedBytes(reply)) return 0;
  // Only a confirmed answer refreshes the cache; the 0 returned for a failed request never reaches
  // it.
  WriteByte(&SharedDriverState::TxEnableCache, value, NO_HANDLE);
  return value;
}

bool TransportDevice::SetMulticastEnable(std::uint8_t value) {
  RequestScope request(state_);
  if (!request.CanSend()) return false;
  const DeviceReply reply = request.Send(wendrix::IOCTL_SET_MULTICAST_ENABLE, &value, 1, nullptr, 0);
  request.Release();
  // The status is enough for this request; a reply without bytes still counts and is cached.
  if (!reply.Succeeded()) return false;
  WriteByte(&SharedDriverState::MulticastCache, value, request.StateMutex());
  return true;
}

bool TransportDevice::SetAuxFlag(std::uint8_t value) {
  RequestScope request(state_);
  if (!request.CanSend()) return false;
  if (AuxFlagCache() == value) return true;
  const DeviceReply reply = request.Send(wendrix::IOCTL_SET_AUX_FLAG, &value, 1, nullptr, 0);
  // Caching needs only a successful status, while the result also needs returned bytes. A success
  // with information 0 therefore stores value and returns false; the next call with that value
  // finds it cached, sends nothing and returns true.
  if (reply.Succeeded()) WriteByte(&SharedDriverState::AuxFlagCache, value, NO_HANDLE);
  return ReturnedBytes(reply);
}

bool TransportDevice::ReadStreamStatus() {
  RequestScope request(state_);
  if (!request.CanSend()) return false;
  // Made at construction, off the audio thread; only a failed allocation is retried here.
  if (!streamStatus_) streamStatus_.reset(new (std::nothrow) StreamStatusTable());
  if (!streamStatus_) return false;
  // Cleared before each request, so that a failed one cannot leave the previous figures to be read
  // as current.
  std::memset(streamStatus_.get(), 0, sizeof(StreamStatusTable));
  const DeviceReply reply = request.Send(wendrix::IOCTL_READ_STREAM_STATUS, nullptr, 0, streamStatus_.get(),
                                         sizeof(StreamStatusTable));
  return ReturnedBytes(reply);
}

bool TransportDevice::MapRxRing(wendrix::RingHeader*& address, std::uint32_t& slotSize,
                                std::uint32_t& slotCount) {
  return MapRing(wendrix::IOCTL_MAP_RX_RING, address, slotSize, slotCount);
}

bool TransportDevice::MapTxRing(wendrix::RingHeader*& address, std::uint32_t& slotSize,
                                std::uint32_t& slotCount) {
  return MapRing(wendrix::IOCTL_MAP_TX_RING, address, slotSize, slotCount);
}

// A mapping is taken only when its size is the header and every slot: the
// audio thread divides by the slot count and indexes up to the last slot.
bool TransportDevice::MapRing(std::uint32_t code, wendrix::RingHeader*& address, std::uint32_t& slotSize,
                              std::uint32_t& slotCount) {
  RequestScope request(state_);
  if (!request.CanSend()) return false;
  const wendrix::RingMapping zeros{};
  wendrix::RingMapping mapping{};
  const DeviceReply reply = request.Send(code, &zeros, sizeof zeros, &mapping, sizeof mapping);
  request.Release();
  // A short reply would leave part of the record at its initial zeros, so the fields are looked at
  // only when the whole record came back.
  if (!reply.Succeeded() || reply.information < sizeof mapping) return false;
  if (mapping.Status != 0 || mapping.UserAddress == 0 || mapping.SlotCount == 0) return false;
  // Computed in 64 bits because two 32-bit factors can overflow: 65536 slots of 65536 bytes would
  // wrap to 0. For example, 8 slots of 1024 bytes must be mapped as 8192 bytes plus
  // RING_HEADER_SIZE.
  const std::uint64_t size = std::uint64_t{mapping.SlotSize} * mapping.SlotCount + wendrix::RING_HEADER_SIZE;
  if (size != mapping.MappedSize) return false;
  address = reinterpret_cast<wendrix::RingHeader*>(static_cast<std::uintptr_t>(mapping.UserAddress));
  slotSize = mapping.SlotSize;
  slotCount = mapping.SlotCount;
  return true;
}

bool TransportDevice::RegisterRxEvent(platform::Handle event) {
  RequestScope request(state_);
  if (!request.CanSend()) return false;
  // The handle's own value is the request's input, so its width must be the one the driver
  // expects.
  static_assert(sizeof event == wendrix::RX_EVENT_HANDLE_SIZE);
  return request.Send(wendrix::IOCTL_REGISTER_RX_EVENT, &event, sizeof event, nullptr, 0).Succeeded();
}

// The driver's offsets are checked against the bytes it returned: the name
// and its terminator must lie inside them.
bool TransportDevice::DescribedName(wendrix::BindingInfo& head) const {
  if (!bindingBuffer || bindingReplyLength_ <= sizeof head) return false;
  std::memcpy(&head, bindingBuffer.get(), sizeof head);
  // The name may not overlap the record in front of it, and odd offsets or lengths cannot describe
  // UTF-16 text.
  if (head.NameOffset < sizeof head || head.NameOffset % 2 != 0 || head.NameLength % 2 != 0) return false;
  // The sum is 64-bit so that large offsets cannot wrap. In a 200-byte reply, offset 100 with
  // length 98 just fits, since the terminator takes the last 2 bytes; length 100 would need 202
  // and is refused.
  return std::uint64_t{head.NameOffset} + head.NameLength + sizeof(char16_t) <= bindingReplyLength_;
}

// The pointer leads into the binding buffer, so the next QueryBinding overwrites the text behind
// it.
const char16_t* TransportDevice::BindingName() const {
  wendrix::BindingInfo head;
  if (!DescribedName(head)) return nullptr;
  return reinterpret_cast<const char16_t*>(bindingBuffer.get() + head.NameOffset);
}

// Counted in bytes without the terminator, which is the form OpenDevice takes.
std::uint32_t TransportDevice::BindingNameLength() const {
  wendrix::BindingInfo head;
  return DescribedName(head) ? head.NameLength : 0;
}

void TransportDevice::MarkDeviceLost() { state_.MarkDeviceLost(state_.OwnSlot().device); }

bool TransportDevice::DeviceLost() { return state_.DeviceLost(); }

bool TransportDevice::ReopenDevice() { return state_.ReopenDevice(); }

bool TransportDevice::SetRunning(bool value) {
  // The running flag has a mutex of its own, which IsRunning takes too. Holding it over both
  // stores keeps Running and RunningSlot in agreement.
  const SharedStateLock lock(state_.OwnSlot().running);
  SharedDriverState* state = state_.State();
  if (state == nullptr) return true;
  std::atomic_ref<std::uint8_t>(state->Running).store(value ? 1 : 0, std::memory_order_relaxed);
  // Remembered, so that the slot's reclaim after a crash clears only its own flag.
  state->RunningSlot = value ? static_cast<std::uint8_t>(state_.Slot()) : 0;
  return true;
}

bool TransportDevice::IsRunning() {
  return ReadByte(&SharedDriverState::Running, state_.OwnSlot().running) != 0;
}

bool TransportDevice::SetBound(bool value) {
  WriteByte(&SharedDriverState::Bound, value ? 1 : 0, state_.OwnSlot().state);
  return true;
}

bool TransportDevice::IsBound() { return ReadByte(&SharedDriverState::Bound, state_.OwnSlot().state) != 0; }

bool TransportDevice::SetBoundIndex(std::uint8_t value) {
  WriteByte(&SharedDriverState::BoundIndex, value, state_.OwnSlot().state);
  return true;
}

std::uint8_t TransportDevice::BoundIndex() {
  return ReadByte(&SharedDriverState::BoundIndex, state_.OwnSlot().state);
}

std::uint8_t TransportDevice::AuxFlagCache() {
  return ReadByte(&SharedDriverState::AuxFlagCache, state_.OwnSlot().state);
}

// Both sides are evaluated under the state mutex. A change to the shared configuration after the
// open makes the answer false if it alters the geometry.
bool TransportDevice::RingsMatchConfig() {
  const SharedStateLock lock(state_.OwnSlot().state);
  const SharedDriverState* state = state_.State();
  const wendrix::PacketConfig* config = state_.Config();
  if (state == nullptr || config == nullptr) return false;
  return state->RingGeometry != RING_GEOMETRY_UNKNOWN && state->RingGeometry == RingGeometryOf(*config);
}

// Gives 0 when there is no shared state, which callers cannot tell from a stored 0. NO_HANDLE as
// mutex means reading without a lock; the atomic access still keeps the byte whole, but relaxed
// order promises nothing about other fields.
std::uint8_t TransportDevice::ReadByte(std::uint8_t SharedDriverState::*field, platform::Handle mutex) {
  const SharedStateLock lock(mutex);
  SharedDriverState* state = state_.State();
  if (state == nullptr) return 0;
  return std::atomic_ref<std::uint8_t>(state->*field).load(std::memory_order_relaxed);
}

// Without shared state the value is dropped silently, which is why the setters built on this
// return true regardless.
void TransportDevice::WriteByte(std::uint8_t SharedDriverState::*field, std::uint8_t value,
                                platform::Handle mutex) {
  const SharedStateLock lock(mutex);
  SharedDriverState* state = state_.State();
  if (state != nullptr) std::atomic_ref<std::uint8_t>(state->*field).store(value, std::memory_order_relaxed);
}
