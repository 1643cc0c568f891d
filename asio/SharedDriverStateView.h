#pragma once
// This process's view of SharedDriverState: the mapped section and, while the
// process holds one, its slot. The first two processes of a session get a slot;
// the first one (or the first after every holder is gone) starts the kernel
// service, opens the control device and creates the three mutexes, the other
// duplicates them from it. A third process maps the section without a slot.
//
// Attach runs when a driver object is created, never at library load, so no
// command or wait runs under the loader lock. Attach and detach of all
// processes are serialised by a named mutex; a slot whose process has ended
// without detaching is reclaimed, with the running flag it had set.
//
// When the control device goes away under its open file (the service stopped
// or restarted), the file stays dead: the slot's device handle is replaced by
// the other process's newer one, or by a new open after the service start.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "SharedDriverState.h"
#include "platform/Handle.h"

inline constexpr std::uint32_t KERNEL_START_SETTLE_MS = 1000;
inline constexpr const char* SHARED_STATE_ATTACH_LOCK_NAME = "Local\\KemvoASIO_AttachLock";

struct SharedDriverStateOptions {
  std::string sectionName = SHARED_STATE_SECTION_NAME;
  std::string attachLockName = SHARED_STATE_ATTACH_LOCK_NAME;
  // The creator's steps that reach outside the process; empty: the real ones
  // (the service-start command, a pause of KERNEL_START_SETTLE_MS, the control device).
  std::function<void()> startKernelService;
  std::function<void()> settle;
  std::function<platform::Handle()> openControlDevice;
};

// The own slot's handles, values of this process; all NO_HANDLE without a slot.
struct SlotHandles {
  platform::Handle device = platform::NO_HANDLE;
  platform::Handle request = platform::NO_HANDLE;
  platform::Handle state = platform::NO_HANDLE;
  platform::Handle running = platform::NO_HANDLE;
};

// Holds one of the shared state's mutexes for a scope. A mutex abandoned by a
// process that died holding it is taken like a released one; without a handle
// (a process without a slot) nothing is held.
class SharedStateLock {
 public:
  explicit SharedStateLock(platform::Handle mutex);
  ~SharedStateLock() { Release(); }
  SharedStateLock(const SharedStateLock&) = delete;
  SharedStateLock& operator=(const SharedStateLock&) = delete;
  // Releases early; the destructor then does nothing.
  void Release();

 private:
  platform::Handle mutex_;
};

class SharedDriverStateView {
 public:
  explicit SharedDriverStateView(SharedDriverStateOptions options = {});
  ~SharedDriverStateView();
  SharedDriverStateView(const SharedDriverStateView&) = delete;
  SharedDriverStateView& operator=(const SharedDriverStateView&) = delete;

  // Maps the section when it is not yet mapped and takes a free slot when the
  // process has none; a process without a slot tries again at its next call,
  // the service start included when no process holds a slot. True when the
  // process holds a slot afterwards.
  bool Attach();
  // Gives the slot back (closing the own handles) and unmaps the section.
  void Detach();

  // Records that a request or the receive wait on this device handle found its
  // device gone. Lock-free, for the audio thread.
  void MarkDeviceLost(platform::Handle device);
  // Whether the own slot's device handle is known to reach a device that is gone.
  bool DeviceLost() const;
  // Replaces a lost device handle of the own slot: with the other process's
  // when that one reaches a later open, else by a new open of the control
  // device (service start first, as at the first attach), which forgets the
  // binding state of the lost file. True when the own slot then holds a
  // handle not known to be lost.
  bool ReopenDevice();

  // 0 without a slot, else 1 or 2.
  int Slot() const { return slot_.load(std::memory_order_acquire); }
  SlotHandles OwnSlot() const;
  // Null until the section is mapped.
  SharedDriverState* State() const { return state_.load(std::memory_order_acquire); }
  // The shared PacketConfig; null without a slot.
  wendrix::PacketConfig* Config() const;

 private:
  bool MapSection();
  bool AttachFirst(SharedDriverState& state);
  bool AdoptPeerHandles(SharedDriverState& state, int source);
  bool TakeLivenessToken(SharedDriverState& state, int slot);
  void ClearRunningOfDeadSlot(SharedDriverState& state, int deadSlot);
  void ReleaseOwnSlot(SharedDriverState& state);
  void TakeSlot(const SlotHandles& handles, int slot);
  platform::Handle NewerPeerDevice(const SharedDriverState& state, std::uint16_t* generation) const;
  platform::Handle OpenAfterServiceStart(SharedDriverState& state, std::uint16_t* generation);

  SharedDriverStateOptions options_;
  std::mutex attachMutex_;  // this process's attach and detach
  platform::OwnedHandle attachLock_;
  platform::OwnedHandle section_;
  std::atomic<SharedDriverState*> state_{nullptr};
  std::atomic<int> slot_{0};
  SlotHandles handles_;  // the mutexes, written before slot_ is published
  // The device handle, which a reopen replaces while the slot is held.
  std::atomic<platform::Handle> device_{platform::NO_HANDLE};
  std::atomic<platform::Handle> lostDevice_{platform::NO_HANDLE};
  platform::OwnedHandle livenessEvent_;
};
