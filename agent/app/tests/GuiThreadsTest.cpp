/*
 * Runs real threads through GuiThreads to check how it starts a body, hands it the shutdown flag
 * and waits for it with a time limit. Body and test share atomics by reference, so these have to
 * outlive the threads. Once BeginShutdown has been called, Spawn is expected to refuse.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "AgentLog.h"
#include "GuiThreads.h"
#include "Logger.h"
#include "TestFiles.h"

namespace kemvo {
namespace {

using namespace std::chrono_literals;

TEST(GuiThreads, WithoutABodyNothingStarts) {
  GuiThreads threads{GuiThreadBody{}};
  EXPECT_FALSE(threads.Spawn());
  EXPECT_TRUE(threads.WaitForThreads(0ms));
}

TEST(GuiThreads, ABodyThatObeysTheFlagEndsOnceShutdownBegins) {
  std::atomic<int> turns{0};
  GuiThreads threads([&](const std::atomic<bool>& shuttingDown) {
    while (!shuttingDown.load()) {
      ++turns;
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(threads.Spawn());
  ASSERT_TRUE(threads.Spawn());
  // Both bodies loop until the flag is set, so this wait has to run out and report false.
  EXPECT_FALSE(threads.WaitForThreads(50ms));
  threads.BeginShutdown();
  EXPECT_TRUE(threads.ShuttingDown());
  EXPECT_TRUE(threads.WaitForThreads(5s));
  EXPECT_GT(turns.load(), 0);
  EXPECT_FALSE(threads.Spawn());
}

TEST(GuiThreads, AThreadMayOutliveItsOwner) {
  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
  {
    // This body ignores the flag, so BeginShutdown cannot end it and the object goes away while
    // its thread still runs.
    GuiThreads threads([&](const std::atomic<bool>&) {
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(threads.Spawn());
    threads.BeginShutdown();
    EXPECT_FALSE(threads.WaitForThreads(20ms));
  }
  release.store(true);
  // The thread ends on state it shares, not on the object that is gone.
  GuiThreads probe([&](const std::atomic<bool>&) { ended.store(true); });
  ASSERT_TRUE(probe.Spawn());
  EXPECT_TRUE(probe.WaitForThreads(5s));
  // The released thread polls every 1 ms and its owner is gone; the pause gives it time to leave
  // before release goes out of scope.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ended.load());
}

TEST(GuiThreads, AFailingBodyIsLoggedAndCountsAsEnded) {
  platform::testing::TempFolder folder;
  Logger::GetInstance().Init(folder.File("KemvoAgent.log"), Logger::kDefaultMaxSize);
  // An exception leaving a std::thread's function would terminate the process, so reaching the
  // next lines already shows that it was caught.
  GuiThreads threads([](const std::atomic<bool>&) { throw std::runtime_error("no device"); });
  ASSERT_TRUE(threads.Spawn());
  EXPECT_TRUE(threads.WaitForThreads(5s));
  Logger::GetInstance().Close();
  EXPECT_EQ(testing::LogMessages(folder.File("KemvoAgent.log")),
            std::vector<std::string>{"ERROR Configuration window thread failed: no device"});
}

}  // namespace
}  // namespace kemvo
