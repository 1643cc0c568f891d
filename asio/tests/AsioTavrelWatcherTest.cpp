// The configuration watcher: the agent's signal becomes one reset request to
// the host, a burst collapses behind the pause, and ending one object's
// watcher never takes a signal from another object.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "AsioTavrelFakes.h"
#include "ChildProcess.h"
#include "platform/SyncObjects.h"

namespace {

using asiotest::CapturedLog;
using asiotest::DriverObject;
using asiotest::Fakes;
using asiotest::MakeObject;

std::atomic<int> g_resetRequests{0};

std::int32_t CountResets(std::int32_t selector, std::int32_t value, void* message, double* opt) {
  if (selector == kAsioResetRequest && value == 0 && message == nullptr && opt == nullptr) ++g_resetRequests;
  return 1;
}

bool WaitForResets(int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_resetRequests < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Longer than one wait of the watcher, so a signal still pending would have
// been taken.
void LetAWaitPass() { std::this_thread::sleep_for(std::chrono::milliseconds(CONFIG_WAIT_MS + 300)); }

class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest() {
    g_resetRequests = 0;
    callbacks.asioMessage = &CountResets;
    CapturedLog::Take();
  }
  ~WatcherTest() override { fakes.clock->Open(); }

  void Signal() const {
    const platform::OwnedHandle event(platform::OpenEventToSet(fakes.names.configEvent));
    ASSERT_TRUE(event);
    platform::SetEventHandle(event.Get());
  }
  void Prepare(const DriverObject& object) {
    ASIOBufferInfo info{1, 0, {}};
    ASSERT_EQ(object->createBuffers(&info, 1, 144, &callbacks), ASE_OK);
  }

  platform::testing::ScopedTestRoot root;
  Fakes fakes{root};
  ASIOCallbacks callbacks{};
};

TEST_F(WatcherTest, ThreeSignalsGiveTwoResetRequests) {
  const DriverObject object = MakeObject(fakes);
  Prepare(object);
  Signal();
  ASSERT_TRUE(WaitForResets(1));
  ASSERT_TRUE(fakes.clock->WaitForSleeper());
  Signal();  // both during the pause: one pending signal
  Signal();
  fakes.clock->LetOnePass();
  ASSERT_TRUE(WaitForResets(2));
  ASSERT_TRUE(fakes.clock->WaitForSleeper());
  fakes.clock->LetOnePass();
  LetAWaitPass();
  EXPECT_EQ(g_resetRequests, 2);
  const auto lines = CapturedLog::Take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "ConfigWatcher: Signal Received! Configuration changed by Agent."),
            2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ConfigWatcher: Sending kAsioResetRequest to Host."), 2);
}

TEST_F(WatcherTest, SignalWithoutCallbacksIsOnlyLoggedAndForgotten) {
  fakes.clock->Open();
  const DriverObject object = MakeObject(fakes);
  Signal();
  LetAWaitPass();
  Prepare(object);
  LetAWaitPass();
  EXPECT_EQ(g_resetRequests, 0);
  EXPECT_TRUE(CapturedLog::Contains(CapturedLog::Take(),
                                    "ConfigWatcher: Signal Received! Configuration changed by Agent."));
}

// Destroying an object wakes only its own watcher: the other object's host
// gets no false reset, and the next real signal still reaches it.
TEST_F(WatcherTest, DestroyedObjectCausesNoResetInAnother) {
  fakes.clock->Open();
  const DriverObject streaming = MakeObject(fakes);
  Prepare(streaming);
  DriverObject lister = MakeObject(fakes);
  const auto begun = std::chrono::steady_clock::now();
  lister.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(CONFIG_WAIT_MS));
  LetAWaitPass();
  EXPECT_EQ(g_resetRequests, 0);
  Signal();
  EXPECT_TRUE(WaitForResets(1));
  const auto lines = CapturedLog::Take();
  EXPECT_TRUE(CapturedLog::Contains(lines, "AsioTavrel: Config Watcher Thread joined."));
}

// The control device goes away under a prepared host: one reset request,
// however long the loss lasts, and only for an object with callbacks.
TEST_F(WatcherTest, LostDeviceGivesOneResetRequestToAPreparedHost) {
  fakes.clock->Open();
  const DriverObject idle = MakeObject(fakes);
  const DriverObject prepared = MakeObject(fakes);
  Prepare(prepared);
  fakes.device->lost = true;
  ASSERT_TRUE(WaitForResets(1));
  LetAWaitPass();
  std::this_thread::sleep_for(std::chrono::milliseconds(RESET_HOLDOFF_MS));
  LetAWaitPass();
  EXPECT_EQ(g_resetRequests, 1);
  const auto lines = CapturedLog::Take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "ConfigWatcher: Control device lost (Wendrix stopped or restarted)."),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ConfigWatcher: Sending kAsioResetRequest to Host."), 1);
}

// A device lost again after it was opened anew is a new loss.
TEST_F(WatcherTest, EachLossOfTheDeviceIsAnsweredOnce) {
  fakes.clock->Open();
  const DriverObject object = MakeObject(fakes);
  Prepare(object);
  fakes.device->lost = true;
  ASSERT_TRUE(WaitForResets(1));
  fakes.device->lost = false;
  LetAWaitPass();
  fakes.device->lost = true;
  EXPECT_TRUE(WaitForResets(2));
}

// The agent sets the event from its own process: the watcher of the host's
// object takes that signal as it takes one of its own process.
TEST_F(WatcherTest, SignalFromAnotherProcessReachesTheWatcher) {
  fakes.clock->Open();
  const DriverObject object = MakeObject(fakes);
  Prepare(object);
  platform::testing::ChildProcess agent("platform_test_peer", {"set-event", fakes.names.configEvent, "1"});
  ASSERT_TRUE(agent.started());
  EXPECT_EQ(agent.Wait(10000), 0);
  EXPECT_TRUE(WaitForResets(1));
}

}  // namespace
