/*
 * Lets up to two processes share one open control device and three mutexes by way of a mapped
 * section. Attaching takes the in-process mutex, then the named one, reclaims dead slots, and then
 * either creates the handles or duplicates the peer's; the slot number is published last, so
 * whoever reads it as nonzero finds the handles in place. A failing device handle is at first only
 * marked, without a lock, and later swapped by ReopenDevice under the same two locks. The state
 * and running mutexes are taken inside those two.
 */
#include "SharedDriverStateView.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include "RunCommand.h"
#include "ServiceStart.h"
#include "platform/DeviceClient.h"
#include "platform/Process.h"
#include "platform/SharedSection.h"
#include "platform/SyncObjects.h"

namespace {

using platform::Handle;
using platform::NO_HANDLE;

void StartKernelService() { kemvo::RunCommand(kemvo::ServiceStartCommand()); }

// Both users of this pause hold the attach lock during it, so another process that attaches or
// detaches waits as well.
void SettleAfterServiceStart() {
  std::this_thread::sleep_for(std::chrono::milliseconds(KERNEL_START_SETTLE_MS));
}

Handle OpenControlDevice() { return platform::OpenDevice(platform::CONTROL_DEVICE_PATH); }

// Creator and checker must build the same name from a token: 0x1f gives sixteen digits,
// 000000000000001f, after the prefix. The result is 37 characters long, well inside the buffer.
std::string LivenessEventName(std::uint64_t token) {
  char name[64];
  std::snprintf(name, sizeof name, "Local\\KemvoASIO_Slot_%016llx", static_cast<unsigned long long>(token));
  return name;
}

// A slot's process lives exactly as long as the event that its token names.
bool SlotProcessAlive(std::uint64_t token) {
  if (token == 0) return false;
  // The probe's own handle closes on return, so asking does not keep a dead process's event alive.
  const platform::OwnedHandle event(platform::OpenEventToSet(LivenessEventName(token)));
  return static_cast<bool>(event);
}

std::uint64_t NewToken() {
  std::random_device random;
  // Zero is drawn again because a slot token of 0 stands for no process.
  std::uint64_t token = 0;
  while (token == 0) token = (std::uint64_t{random()} << 32) | random();
  return token;
}

// Clears numbers only and closes nothing: a dead process's handle values mean nothing here, and a
// live owner closes its own first. RunningSlot is left to the callers.
void ZeroSlot(SharedDriverState& state, int index) {
  state.ProcessId[index] = 0;
  state.DeviceHandle[index] = 0;
  state.RequestMutex[index] = 0;
  state.StateMutex[index] = 0;
  state.RunningMutex[index] = 0;
  state.ReservedHandle[index] = 0;
  state.SlotToken[index] = 0;
  state.DeviceGeneration[index] = 0;
}

void CloseSlotHandles(const SlotHandles& handles) {
  for (const Handle handle : {handles.device, handles.request, handles.state, handles.running}) {
    if (handle != NO_HANDLE) platform::CloseObject(handle);
  }
}

// Frees the slots whose process has ended, and the leftovers of a process that
// died in the middle of taking a slot; the count then says what is held.
// Returns the slot (1 or 2) of a dead process that had set the running flag.
int ReclaimDeadSlots(SharedDriverState& state) {
  int deadRunningSlot = 0;
  int held = 0;
  for (int index = 0; index < SHARED_STATE_SLOTS; ++index) {
    if (state.ProcessId[index] != 0 && SlotProcessAlive(state.SlotToken[index])) {
      ++held;
      continue;
    }
    // Only reported, not cleared: the running mutex is needed for that, and this process has no
    // handle to it yet. With slot 2 dead and RunningSlot 2, the result is 2.
    if (state.ProcessId[index] != 0 && state.RunningSlot == index + 1) deadRunningSlot = index + 1;
    ZeroSlot(state, index);
  }
  // Recounted, not decremented, so a count left wrong by a process that died midway is repaired;
  // two holders with one dead give 1.
  state.AttachCount = held;
  return deadRunningSlot;
}

}  // namespace

SharedStateLock::SharedStateLock(Handle mutex) : mutex_(mutex) {
  if (mutex_ != NO_HANDLE) platform::WaitForObject(mutex_, platform::WAIT_FOREVER_MS);
}

void SharedStateLock::Release() {
  // A Windows mutex belongs to the thread that waited for it, so the release must run on that same
  // thread.
  if (mutex_ != NO_HANDLE) platform::ReleaseMutexHandle(std::exchange(mutex_, NO_HANDLE));
}

SharedDriverStateView::SharedDriverStateView(SharedDriverStateOptions options)
    : options_(std::move(options)) {
  if (!options_.startKernelService) options_.startKernelService = StartKernelService;
  if (!options_.settle) options_.settle = SettleAfterServiceStart;
  if (!options_.openControlDevice) options_.openControlDevice = OpenControlDevice;
}

SharedDriverStateView::~SharedDriverStateView() { Detach(); }

SlotHandles SharedDriverStateView::OwnSlot() const {
  if (Slot() == 0) return SlotHandles{};
  SlotHandles own = handles_;
  // handles_.device stays NO_HANDLE; the atomic holds the current value, which a reopen may have
  // changed.
  own.device = device_.load(std::memory_order_acquire);
  return own;
}

wendrix::PacketConfig* SharedDriverStateView::Config() const {
  SharedDriverState* state = State();
  return Slot() != 0 && state != nullptr ? &state->Config : nullptr;
}

bool SharedDriverStateView::Attach() {
  std::lock_guard<std::mutex> guard(attachMutex_);
  if (Slot() != 0) return true;
  if (!attachLock_) attachLock_.Reset(platform::CreateOrOpenMutex(options_.attachLockName, false).handle);
  if (!attachLock_) return false;
  SharedStateLock lock(attachLock_.Get());
  if (!MapSection()) return false;
  SharedDriverState& state = *State();
  // Must precede the count test: two dead holders would otherwise keep both slots taken for good.
  const int deadRunningSlot = ReclaimDeadSlots(state);
  if (state.AttachCount >= 2) return false;
  if (state.AttachCount == 0) return AttachFirst(state);
  const int source = state.ProcessId[0] != 0 ? 1 : 2;
  if (!AdoptPeerHandles(state, source)) return false;
  // Waits until the handles are adopted, since the clearing locks handles_.running.
  if (deadRunningSlot != 0) ClearRunningOfDeadSlot(state, deadRunningSlot);
  return true;
}

bool SharedDriverStateView::MapSection() {
  if (State() != nullptr) return true;
  const platform::SectionResult section =
      platform::CreateOrOpenSection(options_.sectionName, SHARED_STATE_SIZE);
  if (section.handle == NO_HANDLE) return false;
  platform::OwnedHandle owned(section.handle);
  void* view = platform::MapSection(owned.Get(), SHARED_STATE_SIZE);
  if (view == nullptr) return false;
  section_ = std::move(owned);
  state_.store(static_cast<SharedDriverState*>(view), std::memory_order_release);
  return true;
}

// The first holder of a session: nothing in the section refers to a live
// process, so it starts over from a fresh state.
bool SharedDriverStateView::AttachFirst(SharedDriverState& state) {
  options_.startKernelService();
  // Has to come before the token and the handles are written, which it would wipe.
  std::memset(&state, 0, sizeof state);
  state.BoundIndex = BOUND_INDEX_NONE;
  state.TxEnableCache = TX_ENABLE_UNKNOWN;
  options_.settle();
  SlotHandles created;
  created.device = options_.openControlDevice();
  // Each step runs only if the one before gave a handle, so testing the last one covers all four.
  if (created.device != NO_HANDLE) created.request = platform::CreateOrOpenMutex("", false).handle;
  if (created.request != NO_HANDLE) created.state = platform::CreateOrOpenMutex("", false).handle;
  if (created.state != NO_HANDLE) created.running = platform::CreateOrOpenMutex("", false).handle;
  if (created.running == NO_HANDLE || !TakeLivenessToken(state, 1)) {
    CloseSlotHandles(created);
    ZeroSlot(state, 0);
    return false;
  }
  state.DeviceHandle[0] = created.device;
  state.RequestMutex[0] = created.request;
  state.StateMutex[0] = created.state;
  state.RunningMutex[0] = created.running;
  // Written after the handles and the token: if the process dies earlier, the id is still 0 and
  // the next attach clears the slot as free.
  state.ProcessId[0] = platform::CurrentProcessId();
  state.DeviceGeneration[0] = 1;
  state.AttachCount = 1;
  TakeSlot(created, 1);
  return true;
}

// Takes the free slot by duplicating the four handles of the process in slot
// `source`. A failed duplication leaves the process without a slot and the
// slot as free as it was.
bool SharedDriverStateView::AdoptPeerHandles(SharedDriverState& state, int source) {
  const int from = source - 1;
  const int to = 1 - from;
  const std::uint32_t peer = state.ProcessId[from];
  SlotHandles adopted;
  adopted.device = platform::DuplicateFromProcess(peer, state.DeviceHandle[from]);
  if (adopted.device != NO_HANDLE)
    adopted.request = platform::DuplicateFromProcess(peer, state.RequestMutex[from]);
  if (adopted.request != NO_HANDLE)
    adopted.state = platform::DuplicateFromProcess(peer, state.StateMutex[from]);
  if (adopted.state != NO_HANDLE)
    adopted.running = platform::DuplicateFromProcess(peer, state.RunningMutex[from]);
  if (adopted.running == NO_HANDLE || !TakeLivenessToken(state, to + 1)) {
    CloseSlotHandles(adopted);
    ZeroSlot(state, to);
    return false;
  }
  state.DeviceHandle[to] = adopted.device;
  state.RequestMutex[to] = adopted.request;
  state.StateMutex[to] = adopted.state;
  state.RunningMutex[to] = adopted.running;
  state.ProcessId[to] = platform::CurrentProcessId();
  // Both handles reach the same open file, so equal numbers keep either process from seeing the
  // other as ahead.
  state.DeviceGeneration[to] = state.DeviceGeneration[from];
  state.AttachCount += 1;
  TakeSlot(adopted, to + 1);
  return true;
}

// The release store to slot_ comes last: a thread that reads the new slot number then also sees
// the mutex handles written before it.
void SharedDriverStateView::TakeSlot(const SlotHandles& handles, int slot) {
  handles_ = handles;
  handles_.device = NO_HANDLE;
  device_.store(handles.device, std::memory_order_release);
  lostDevice_.store(NO_HANDLE, std::memory_order_relaxed);
  slot_.store(slot, std::memory_order_release);
}

// Stores the handle's value instead of a flag, so a late report about a replaced handle does not
// mark a current one that has another value.
void SharedDriverStateView::MarkDeviceLost(Handle device) {
  if (device != NO_HANDLE) lostDevice_.store(device, std::memory_order_relaxed);
}

bool SharedDriverStateView::DeviceLost() const {
  const Handle device = OwnSlot().device;
  return device != NO_HANDLE && lostDevice_.load(std::memory_order_relaxed) == device;
}

bool SharedDriverStateView::ReopenDevice() {
  std::lock_guard<std::mutex> guard(attachMutex_);
  if (Slot() == 0) return false;
  if (!DeviceLost()) return true;
  SharedStateLock lock(attachLock_.Get());
  SharedDriverState& state = *State();
  std::uint16_t generation = 0;
  // Asking the peer first avoids a second open, which would split the two processes over different
  // files and reset the shared state bytes.
  Handle fresh = NewerPeerDevice(state, &generation);
  if (fresh == NO_HANDLE) fresh = OpenAfterServiceStart(state, &generation);
  if (fresh == NO_HANDLE) return false;
  const int index = Slot() - 1;
  // Publishes the new handle before closing the old, so later OwnSlot calls no longer hand out the
  // closed one.
  Handle lost = device_.exchange(fresh, std::memory_order_acq_rel);
  platform::CloseObject(lost);
  // Its value may come back for a later handle, which must not read as lost.
  lostDevice_.compare_exchange_strong(lost, NO_HANDLE, std::memory_order_relaxed);
  state.DeviceHandle[index] = fresh;
  state.DeviceGeneration[index] = generation;
  return true;
}

// The other process found the loss first and holds a later open: both go on
// sharing one file, as after an attach.
Handle SharedDriverStateView::NewerPeerDevice(const SharedDriverState& state,
                                              std::uint16_t* generation) const {
  const int own = Slot() - 1;
  const int peer = 1 - own;
  // The signed 16-bit difference survives wrap-around: peer 2 and own 65535 give 3, so the peer is
  // ahead; equal numbers give 0.
  const auto ahead = static_cast<std::int16_t>(state.DeviceGeneration[peer] - state.DeviceGeneration[own]);
  if (state.ProcessId[peer] == 0 || ahead <= 0 || !SlotProcessAlive(state.SlotToken[peer])) return NO_HANDLE;
  *generation = state.DeviceGeneration[peer];
  return platform::DuplicateFromProcess(state.ProcessId[peer], state.DeviceHandle[peer]);
}

// A new open file has no binding, no configuration and no cached requests:
// the bytes that described the lost file's are set back as in a fresh section.
Handle SharedDriverStateView::OpenAfterServiceStart(SharedDriverState& state, std::uint16_t* generation) {
  options_.startKernelService();
  options_.settle();
  const Handle fresh = options_.openControlDevice();
  if (fresh == NO_HANDLE) return NO_HANDLE;
  *generation =
      static_cast<std::uint16_t>(std::max(state.DeviceGeneration[0], state.DeviceGeneration[1]) + 1);
  // Taken only after the slow start and pause, so users of the state mutex are not held up
  // meanwhile.
  SharedStateLock lock(handles_.state);
  state.MulticastCache = 0;
  state.TxEnableCache = TX_ENABLE_UNKNOWN;
  state.Bound = 0;
  state.BoundIndex = BOUND_INDEX_NONE;
  state.OpenIndex = BOUND_INDEX_NONE;
  state.ConfiguredIndex = BOUND_INDEX_NONE;
  state.RingGeometry = RING_GEOMETRY_UNKNOWN;
  state.AuxFlagCache = 0;
  state.Config.Valid = 0;
  state.ConfiguredGeometry = RING_GEOMETRY_UNKNOWN;
  return fresh;
}

// Creates the event that tells the other processes that this one lives; it
// goes with the process, however that ends.
bool SharedDriverStateView::TakeLivenessToken(SharedDriverState& state, int slot) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::uint64_t token = NewToken();
    const platform::CreatedObject event =
        platform::CreateOrOpenEvent(LivenessEventName(token), platform::EventReset::Manual, false);
    // No handle at all ends the attempts; a name already in use only costs one of the four.
    if (event.handle == NO_HANDLE) return false;
    if (event.alreadyExisted) {
      platform::CloseObject(event.handle);
      continue;
    }
    // Held open until detach or process end; closing it earlier would let another process reclaim
    // this slot as dead.
    livenessEvent_.Reset(event.handle);
    state.SlotToken[slot - 1] = token;
    return true;
  }
  return false;
}

// The live peer may set the flag meanwhile, under the running mutex: only a
// flag that still names the dead slot is cleared.
void SharedDriverStateView::ClearRunningOfDeadSlot(SharedDriverState& state, int deadSlot) {
  SharedStateLock running(handles_.running);
  if (state.RunningSlot != deadSlot) return;
  state.Running = 0;
  state.RunningSlot = 0;
}

void SharedDriverStateView::Detach() {
  std::lock_guard<std::mutex> guard(attachMutex_);
  SharedDriverState* state = State();
  if (state == nullptr) return;
  {
    SharedStateLock lock(attachLock_.Get());
    if (Slot() != 0) ReleaseOwnSlot(*state);
    state_.store(nullptr, std::memory_order_release);
    platform::UnmapSection(state);
    section_.Reset();
  }
  // Closed only after the inner block has released the mutex through this handle.
  attachLock_.Reset();
}

void SharedDriverStateView::ReleaseOwnSlot(SharedDriverState& state) {
  const int index = Slot() - 1;
  {
    SharedStateLock running(handles_.running);
    if (state.RunningSlot == index + 1) {
      state.Running = 0;
      state.RunningSlot = 0;
    }
  }
  // Copied before slot_ turns 0, because OwnSlot returns an empty set from then on and the handles
  // would stay open.
  const SlotHandles own = OwnSlot();
  slot_.store(0, std::memory_order_release);
  CloseSlotHandles(own);
  handles_ = {};
  device_.store(NO_HANDLE, std::memory_order_release);
  livenessEvent_.Reset();
  ZeroSlot(state, index);
  state.AttachCount -= 1;
}
