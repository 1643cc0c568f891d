// The section shared by the host processes of a session, with real second
// processes (shared_state_peer). The service start and the device's opening
// are stood in: an unnamed event is the device file, so that duplication and
// sharing follow the platform's own rules, on Linux and under Wine alike.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ScopedTestRoot.h"
#include "SharedDriverStateView.h"
#include "TransportDevice.h"
#include "platform/Process.h"
#include "platform/SharedSection.h"
#include "platform/SyncObjects.h"

namespace {

using platform::NO_HANDLE;
using platform::WaitForObject;
using platform::WaitStatus;
using platform::testing::ChildProcess;

constexpr std::uint32_t kChildWaitMs = 120000;

platform::Handle NewStandInDevice() {
  return platform::CreateOrOpenEvent("", platform::EventReset::Manual, false).handle;
}

class SharedDriverStateTest : public ::testing::Test {
 protected:
  SharedDriverStateOptions Options() {
    SharedDriverStateOptions options;
    options.sectionName = section_;
    options.attachLockName = lock_;
    options.startKernelService = [this] { steps_.push_back("start"); };
    options.settle = [this] { steps_.push_back("settle"); };
    options.openControlDevice = [this] {
      steps_.push_back("open");
      return NewStandInDevice();
    };
    return options;
  }

  // The section as another process sees it, mapped for the whole test.
  SharedDriverState& Raw() {
    if (raw_ == nullptr) {
      rawSection_.Reset(platform::CreateOrOpenSection(section_, SHARED_STATE_SIZE).handle);
      raw_ = static_cast<SharedDriverState*>(platform::MapSection(rawSection_.Get(), SHARED_STATE_SIZE));
    }
    return *raw_;
  }

  // A peer that holds a slot until Release (flags: "r" sets the running flag,
  // "m" keeps the request mutex taken, "-" neither).
  struct Holder {
    std::unique_ptr<ChildProcess> process;
    platform::OwnedHandle release;
  };
  Holder Hold(const std::string& flags) {
    const std::string ready = root_.UniqueName("Local\\KemvoTestReady" + std::to_string(++peers_));
    const std::string release = root_.UniqueName("Local\\KemvoTestRelease" + std::to_string(peers_));
    const platform::OwnedHandle readyEvent(
        platform::CreateOrOpenEvent(ready, platform::EventReset::Manual, false).handle);
    Holder holder;
    holder.release.Reset(platform::CreateOrOpenEvent(release, platform::EventReset::Manual, false).handle);
    holder.process = std::make_unique<ChildProcess>(
        "shared_state_peer", std::vector<std::string>{"hold", section_, lock_, ready, release, flags});
    EXPECT_EQ(WaitForObject(readyEvent.Get(), 30000), WaitStatus::Signaled)
        << "the peer ended with " << holder.process->Wait(0).value_or(-1);
    return holder;
  }
  void Release(Holder& holder) {
    platform::SetEventHandle(holder.release.Get());
    EXPECT_EQ(holder.process->Wait(kChildWaitMs), 0);
  }
  int AttachInPeer() {
    ChildProcess peer("shared_state_peer", {"attach", section_, lock_});
    return peer.Wait(kChildWaitMs).value_or(-1);
  }

  platform::testing::ScopedTestRoot root_;
  std::string section_ = root_.UniqueName("KemvoTestState");
  std::string lock_ = root_.UniqueName("Local\\KemvoTestAttachLock");
  std::vector<std::string> steps_;
  int peers_ = 0;
  platform::OwnedHandle rawSection_;
  SharedDriverState* raw_ = nullptr;
};

const std::vector<std::string> kFirstSteps = {"start", "settle", "open"};

TEST_F(SharedDriverStateTest, FirstProcessCreatesTheSecondSharesAThirdGoesWithout) {
  SharedDriverStateView first(Options());
  ASSERT_TRUE(first.Attach());
  EXPECT_EQ(first.Slot(), 1);
  EXPECT_EQ(steps_, kFirstSteps);
  const SharedDriverState& state = *first.State();
  const SlotHandles own = first.OwnSlot();
  EXPECT_EQ(state.AttachCount, 1);
  EXPECT_EQ(state.ProcessId[0], platform::CurrentProcessId());
  EXPECT_EQ(state.ProcessId[1], 0u);
  EXPECT_EQ(state.DeviceHandle[0], own.device);
  EXPECT_EQ(state.RequestMutex[0], own.request);
  EXPECT_EQ(state.StateMutex[0], own.state);
  EXPECT_EQ(state.RunningMutex[0], own.running);
  EXPECT_NE(own.request, NO_HANDLE);
  EXPECT_NE(own.state, own.request);
  EXPECT_EQ(state.BoundIndex, BOUND_INDEX_NONE);
  EXPECT_EQ(state.TxEnableCache, TX_ENABLE_UNKNOWN);
  EXPECT_EQ(first.Config(), &first.State()->Config);

  Holder second = Hold("m");
  EXPECT_EQ(state.AttachCount, 2);
  EXPECT_EQ(state.ProcessId[1], second.process->id());
  EXPECT_NE(state.RequestMutex[1], 0u);
  // The peer took the request mutex and set the device through handles of its
  // own: they reach this process's objects.
  EXPECT_EQ(WaitForObject(own.request, 0), WaitStatus::TimedOut);
  EXPECT_EQ(WaitForObject(own.device, 0), WaitStatus::Signaled);

  EXPECT_EQ(AttachInPeer(), 10) << "a third process gets no slot";
  EXPECT_EQ(state.AttachCount, 2);

  Release(second);
  EXPECT_EQ(state.AttachCount, 1);
  EXPECT_EQ(state.ProcessId[1], 0u);
  EXPECT_EQ(state.DeviceHandle[1], 0u);
  EXPECT_EQ(state.RunningMutex[1], 0u);
  EXPECT_EQ(steps_, kFirstSteps) << "the service starts once";
}

TEST_F(SharedDriverStateTest, NextProcessTakesTheFreedFirstSlotFromTheSecond) {
  auto first = std::make_unique<SharedDriverStateView>(Options());
  ASSERT_TRUE(first->Attach());
  Holder second = Hold("m");
  first.reset();
  EXPECT_EQ(Raw().AttachCount, 1);
  EXPECT_EQ(Raw().ProcessId[0], 0u);
  EXPECT_EQ(Raw().DeviceHandle[0], 0u);

  SharedDriverStateView next(Options());
  ASSERT_TRUE(next.Attach());
  EXPECT_EQ(next.Slot(), 1);
  EXPECT_EQ(Raw().AttachCount, 2);
  EXPECT_EQ(WaitForObject(next.OwnSlot().request, 0), WaitStatus::TimedOut) << "not the peer's request mutex";
  EXPECT_EQ(WaitForObject(next.OwnSlot().device, 0), WaitStatus::Signaled) << "not the peer's device";
  EXPECT_EQ(steps_, kFirstSteps);
  Release(second);
}

// A process killed while it holds a slot: the next attach finds it dead,
// frees its slot and clears the running flag only when that process set it.
TEST_F(SharedDriverStateTest, SlotOfAKilledProcessIsReclaimedWithTheRunningFlagItSet) {
  struct Case {
    const char* killedFlags;
    const char* liveFlags;  // null: the killed process was alone
    int running;
    bool serviceStarted;
  };
  const Case cases[] = {
      {"r", "-", 0, false},
      {"-", "r", 1, false},
      {"r", nullptr, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("killed ") + c.killedFlags + ", live " + (c.liveFlags ? c.liveFlags : "none"));
    section_ = root_.UniqueName("KemvoTestState" + std::to_string(++peers_));
    raw_ = nullptr;
    steps_.clear();
    Holder killed = Hold(c.killedFlags);
    Holder live;
    if (c.liveFlags != nullptr) live = Hold(c.liveFlags);
    EXPECT_EQ(Raw().ProcessId[0], killed.process->id());
    killed.process->Kill();

    SharedDriverStateView next(Options());
    ASSERT_TRUE(next.Attach());
    EXPECT_EQ(next.Slot(), 1);
    EXPECT_EQ(Raw().ProcessId[0], platform::CurrentProcessId());
    EXPECT_EQ(Raw().AttachCount, c.liveFlags != nullptr ? 2 : 1);
    EXPECT_EQ(Raw().Running, c.running);
    EXPECT_EQ(!steps_.empty(), c.serviceStarted);
    if (c.liveFlags != nullptr) Release(live);
    next.Detach();
  }
}

// The id of a slot's process may since belong to another live process: that
// does not keep the slot.
TEST_F(SharedDriverStateTest, ReusedProcessIdDoesNotKeepADeadSlot) {
  SharedDriverStateView first(Options());
  ASSERT_TRUE(first.Attach());
  SharedDriverState& state = *first.State();
  state.ProcessId[1] = platform::CurrentProcessId();
  state.SlotToken[1] = 0x5EED;
  state.DeviceHandle[1] = 0x1234;
  state.AttachCount = 2;
  state.Running = 1;
  state.RunningSlot = 2;

  EXPECT_EQ(AttachInPeer(), 12);
  EXPECT_EQ(state.AttachCount, 1);
  EXPECT_EQ(state.ProcessId[1], 0u);
  EXPECT_EQ(state.Running, 0);
}

TEST_F(SharedDriverStateTest, FailedFirstAttachLeavesNoSlotAndTheNextCreationTriesAgain) {
  bool deviceThere = false;
  SharedDriverStateOptions options = Options();
  options.openControlDevice = [&] {
    steps_.push_back("open");
    return deviceThere ? NewStandInDevice() : NO_HANDLE;
  };
  SharedDriverStateView view(options);
  EXPECT_FALSE(view.Attach());
  EXPECT_EQ(view.Slot(), 0);
  ASSERT_NE(view.State(), nullptr);
  EXPECT_EQ(view.Config(), nullptr);
  EXPECT_EQ(view.State()->AttachCount, 0);
  EXPECT_EQ(view.State()->ProcessId[0], 0u);
  EXPECT_EQ(view.State()->SlotToken[0], 0u);

  deviceThere = true;
  EXPECT_TRUE(view.Attach());
  EXPECT_EQ(view.Slot(), 1);
  const std::vector<std::string> twice = {"start", "settle", "open", "start", "settle", "open"};
  EXPECT_EQ(steps_, twice);
  EXPECT_EQ(AttachInPeer(), 12);
}

// The control device went away under the open file: a new open, after the
// service start, replaces the slot's handle, and the lost file's binding state
// is forgotten; the host's running flag is its own and stays.
TEST_F(SharedDriverStateTest, LostDeviceIsOpenedAnewAfterTheServiceStartWithItsBindingForgotten) {
  bool deviceThere = true;
  SharedDriverStateOptions options = Options();
  options.openControlDevice = [&] {
    steps_.push_back("open");
    return deviceThere ? NewStandInDevice() : NO_HANDLE;
  };
  SharedDriverStateView view(options);
  ASSERT_TRUE(view.Attach());
  EXPECT_TRUE(view.ReopenDevice()) << "nothing lost, nothing done";
  EXPECT_EQ(steps_, kFirstSteps);
  SharedDriverState& state = *view.State();
  state.Bound = 1;
  state.BoundIndex = 0;
  state.TxEnableCache = 1;
  state.RingGeometry = 0x01180808;
  state.Config.Valid = 1;
  state.Running = 1;
  const platform::Handle lost = view.OwnSlot().device;
  view.MarkDeviceLost(lost);
  ASSERT_TRUE(view.DeviceLost());

  deviceThere = false;
  EXPECT_FALSE(view.ReopenDevice());
  EXPECT_TRUE(view.DeviceLost());
  EXPECT_EQ(state.Bound, 1) << "nothing forgotten without a new file";
  deviceThere = true;
  ASSERT_TRUE(view.ReopenDevice());
  EXPECT_FALSE(view.DeviceLost());
  const std::vector<std::string> thrice = {"start", "settle", "open",   "start", "settle",
                                           "open",  "start",  "settle", "open"};
  EXPECT_EQ(steps_, thrice);
  EXPECT_NE(view.OwnSlot().device, lost);
  EXPECT_EQ(state.DeviceHandle[0], view.OwnSlot().device);
  EXPECT_EQ(state.DeviceGeneration[0], 2);
  EXPECT_EQ(state.Bound, 0);
  EXPECT_EQ(state.BoundIndex, BOUND_INDEX_NONE);
  EXPECT_EQ(state.TxEnableCache, TX_ENABLE_UNKNOWN);
  EXPECT_EQ(state.RingGeometry, RING_GEOMETRY_UNKNOWN);
  EXPECT_EQ(state.Config.Valid, 0);
  EXPECT_EQ(state.Running, 1);
  EXPECT_FALSE(platform::CloseObject(lost)) << "the lost handle was closed";
}

// Both processes share one open file: the one that finds the loss second
// takes the other's new open instead of opening a file of its own.
TEST_F(SharedDriverStateTest, SecondProcessTakesTheFirstOnesNewOpen) {
  SharedDriverStateView first(Options());
  ASSERT_TRUE(first.Attach());
  Holder second = Hold("l");
  EXPECT_EQ(Raw().DeviceGeneration[1], Raw().DeviceGeneration[0]);
  first.MarkDeviceLost(first.OwnSlot().device);
  ASSERT_TRUE(first.ReopenDevice());
  EXPECT_EQ(Raw().DeviceGeneration[0], 2);
  Release(second);
  EXPECT_EQ(WaitForObject(first.OwnSlot().device, 0), WaitStatus::Signaled)
      << "the peer set the device it opened again: ours";
}

TEST_F(SharedDriverStateTest, TwoProcessesAttachingFiftyTimesEachAtOnceKeepTheSlotsApart) {
  SharedDriverState& state = Raw();
  ChildProcess a("shared_state_peer", {"cycle", section_, lock_, "50"});
  ChildProcess b("shared_state_peer", {"cycle", section_, lock_, "50"});
  EXPECT_EQ(a.Wait(kChildWaitMs), 0);
  EXPECT_EQ(b.Wait(kChildWaitMs), 0);
  EXPECT_EQ(state.AttachCount, 0);
  EXPECT_EQ(state.ProcessId[0], 0u);
  EXPECT_EQ(state.ProcessId[1], 0u);
  EXPECT_EQ(state.SlotToken[0], 0u);
  EXPECT_EQ(state.SlotToken[1], 0u);
}

}  // namespace
