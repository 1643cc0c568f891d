#include <gtest/gtest.h>

#include "AudioEngineRig.h"
#include "AudioThread.h"

namespace {

using audiotest::FakeTransport;
using audiotest::TestHost;

// Generous: only catches a thread that never ends.
constexpr std::uint32_t kEndBoundMs = 10000;

struct ThreadRig {
  explicit ThreadRig(int bufferSize) : transport(8 * 24 * 3, 8 * 24 * 3), host(8, 8, bufferSize) {
    transport.SetStreams(8);
    run.transport = &transport;
    run.fifo = &fifo;
    run.host = host.View();
    run.settings = {bufferSize, 8, 8, 24};
    run.log = &audiotest::CountingLog;
  }

  FakeTransport transport;
  ChannelFifo fifo;
  TestHost host;
  AudioRun run;
  AudioThread thread;
};

class SteppedProducerTest : public ::testing::TestWithParam<int> {};

// The kernel publishes one slot per signal and waits for each turn: the host
// gets exactly one switch per whole buffer received, nothing more.
TEST_P(SteppedProducerTest, GivesExactlyOneSwitchPerWholeBuffer) {
  const int bufferSize = GetParam();
  ThreadRig rig(bufferSize);
  rig.host.Loopback();
  ASSERT_TRUE(rig.thread.Start(rig.run));

  const std::uint64_t first = 20;
  rig.transport.Publish(first);
  rig.transport.SignalAndWaitForTurn();
  const int slots = 96;
  for (int k = 1; k <= slots; ++k) {
    rig.transport.Publish(first + static_cast<std::uint64_t>(k));
    rig.transport.SignalAndWaitForTurn();
  }

  EXPECT_EQ(rig.host.switches.load(), slots * 24 / bufferSize);
  EXPECT_EQ(rig.transport.rx.Consumed(), first + slots);
  EXPECT_EQ(rig.transport.tx.Produced(),
            static_cast<std::uint64_t>(slots * 24 / bufferSize * bufferSize / 24));
  rig.transport.running = false;
  EXPECT_TRUE(rig.transport.WaitForEventClosed(kEndBoundMs));
  EXPECT_TRUE(rig.thread.Join());
}

INSTANTIATE_TEST_SUITE_P(BufferSizes, SteppedProducerTest, ::testing::Values(144, 128));

TEST(AudioThread, ClearingTheRunningFlagEndsAnIdleThread) {
  ThreadRig rig(144);
  ASSERT_TRUE(rig.thread.Start(rig.run));
  rig.transport.running = false;
  EXPECT_TRUE(rig.transport.WaitForEventClosed(kEndBoundMs));
  EXPECT_TRUE(rig.thread.Join());
  EXPECT_FALSE(rig.thread.Join());
  EXPECT_EQ(rig.host.switches.load(), 0);
}

// A second start while a run is on leaves that run alone (a std::thread
// assigned over a running one would end the process).
TEST(AudioThread, SecondStartIsRefusedWhileARunIsOn) {
  ThreadRig rig(144);
  ASSERT_TRUE(rig.thread.Start(rig.run));
  EXPECT_FALSE(rig.thread.Start(rig.run));
  rig.transport.Publish(1);
  rig.transport.SignalAndWaitForTurn();
  rig.transport.running = false;
  EXPECT_TRUE(rig.thread.Join());
  EXPECT_EQ(rig.transport.eventsCreated.load(), 1);
  EXPECT_EQ(rig.transport.eventsClosed.load(), 1);
  // Joined: the next start is a new run.
  rig.transport.running = true;
  EXPECT_TRUE(rig.thread.Start(rig.run));
  rig.transport.running = false;
  EXPECT_TRUE(rig.thread.Join());
}

TEST(AudioThread, FailedSetUpEndsTheThreadAtOnce) {
  ThreadRig rig(144);
  rig.transport.failMapRx = true;
  ASSERT_TRUE(rig.thread.Start(rig.run));
  EXPECT_TRUE(rig.transport.WaitForEventClosed(kEndBoundMs));
  EXPECT_TRUE(rig.thread.Join());
  EXPECT_TRUE(rig.transport.running.load());
}

}  // namespace
