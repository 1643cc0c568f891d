// The audio road's turns allocate nothing and log nothing. This program
// replaces the global operator new to count every allocation.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "AudioEngine.h"
#include "AudioEngineRig.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(AudioEngineRealTime, ThousandTurnsAllocateNothingAndLogNothing) {
  audiotest::FakeTransport transport(64 * 24 * 3, 64 * 24 * 3, 16);
  transport.SetStreams(64);
  ChannelFifo fifo;
  audiotest::TestHost host(64, 64, 128);
  host.Loopback();
  AudioEngine engine(transport, fifo, host.View(), {128, 64, 64, 24}, &audiotest::CountingLog);
  ASSERT_TRUE(engine.Start());

  const long allocationsBefore = allocations.load();
  const int linesBefore = audiotest::LoggedLines();
  std::uint64_t produced = 100;
  for (int turn = 0; turn < 1000; ++turn) {
    // Single slots, batches, a resync now and then, time-outs; the kernel
    // takes send slots only every other turn, so the send ring also fills up.
    produced += turn % 97 == 0 ? 60 : static_cast<std::uint64_t>(turn % 4);
    transport.Publish(produced);
    if (turn % 2 == 0) transport.tx.SetConsumed(engine.SendCount());
    engine.Turn(turn % 7 != 3);
  }
  const long allocationsDuring = allocations.load() - allocationsBefore;
  const int linesDuring = audiotest::LoggedLines() - linesBefore;

  EXPECT_EQ(allocationsDuring, 0);
  EXPECT_EQ(linesDuring, 0);
  EXPECT_GT(host.switches.load(), 100);
  EXPECT_GT(engine.SendCount(), 100u);
}

}  // namespace
