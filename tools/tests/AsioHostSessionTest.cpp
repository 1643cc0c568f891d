// The test host's session against a driver object on fakes: the host's order
// of calls and what it reports of each.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "AsioHostSession.h"
#include "AsioTavrelFakes.h"
#include "platform/SyncObjects.h"

namespace {

using asiotest::DriverObject;
using asiotest::Fakes;

class HostSessionTest : public ::testing::Test {
 protected:
  HostSessionTest() { fakes.clock->Open(); }

  // Field by field into the fake key: a copy of the whole record trips a false
  // uninitialised-use warning of GCC 12 in the sanitizer build.
  void Store(std::uint32_t inputs, std::uint32_t outputs, std::uint32_t bufferSize) {
    StoredDriverValues& values = fakes.settings->values;
    values.keyOpened = true;
    values.inputChannels = inputs;
    values.outputChannels = outputs;
    values.bufferSize = bufferSize;
  }

  platform::testing::ScopedTestRoot root;
  Fakes fakes{root};
};

TEST_F(HostSessionTest, RunsTheHostOrderAndReportsEachStep) {
  fakes.device->bindings.push_back({u"\\DEVICE\\{eth0}"});
  Store(2, 3, 96);
  const DriverObject driver = asiotest::MakeObject(fakes);
  std::ostringstream report;
  const HostSessionResult result = RunHostSession(*driver, {HostOutput::Tone, 1, 50}, report);
  EXPECT_TRUE(result.initialised);
  EXPECT_TRUE(result.buffersCreated);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.switches, 0u);  // nothing feeds this driver's audio thread
  const std::string text = report.str();
  for (const char* line :
       {"driver: Cindral Kemvo ASIO, version 57073\n", "init: ASIOTrue \"\"\n", "channels: in 2, out 3\n",
        "buffer size: min 96, max 96, preferred 96, granularity -1\n", "sample rate: 48000\n",
        "clock source 0: Ethernet PTP\n", "channel in 1: \"In 2\" active 1 type 18\n",
        "channel out 2: \"Out 3\" active 1 type 18\n", "createBuffers: ASE_OK\n", "start: ASE_OK\n",
        "stop: ASE_OK\n", "buffer switches: 0, sample position 0, reset requests 0\n",
        "disposeBuffers: ASE_OK\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  }
}

// While it streams the host says how many buffer switches there were so far,
// earlier sessions included, at the interval asked for and only then.
TEST_F(HostSessionTest, ReportsProgressAtTheIntervalWhileStreaming) {
  fakes.device->bindings.push_back({u"\\DEVICE\\{eth0}"});
  Store(2, 2, 96);
  const auto reportOf = [&](std::uint32_t progressEveryMs) {
    HostSessionOptions options{HostOutput::Loopback, 1, 450};
    options.progressEveryMs = progressEveryMs;
    options.switchesBefore = 7;
    std::ostringstream report;
    EXPECT_TRUE(RunHostSession(*asiotest::MakeObject(fakes), options, report).started) << report.str();
    return report.str();
  };
  const std::string text = reportOf(100);
  const std::string line = "progress: buffer switches 7\n";
  std::size_t count = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  EXPECT_GE(count, 1u) << text;
  EXPECT_LE(count, 5u) << text;
  EXPECT_LT(text.find("start: ASE_OK\n"), text.find(line)) << text;
  EXPECT_GT(text.find("stop: "), text.rfind(line)) << text;

  const std::string quiet = reportOf(0);
  EXPECT_EQ(quiet.find("progress:"), std::string::npos) << quiet;
}

TEST_F(HostSessionTest, FailedInitEndsTheSessionWithTheDriversMessage) {
  const DriverObject holder = asiotest::MakeObject(fakes);
  fakes.device->bindings.push_back({u"\\DEVICE\\{eth0}"});
  ASSERT_EQ(holder->init(nullptr), ASIOTrue);
  const DriverObject driver = asiotest::MakeObject(fakes);
  std::ostringstream report;
  const HostSessionResult result = RunHostSession(*driver, {}, report);
  EXPECT_FALSE(result.initialised);
  EXPECT_NE(report.str().find("init: ASIOFalse \"Device is already in use by another application.\"\n"),
            std::string::npos)
      << report.str();
  EXPECT_EQ(report.str().find("createBuffers"), std::string::npos);
}

// The agent's signal reaches the first object's watcher, which asks the host
// for a reset; the host answers with a second object and a whole new session.
TEST_F(HostSessionTest, ResetRequestGivesANewObjectAndSession) {
  fakes.device->bindings.push_back({u"\\DEVICE\\{eth0}"});
  Store(2, 2, 96);
  DriverObject current;
  int created = 0;
  int released = 0;
  const DriverObjects objects{[&]() -> IASIO* {
                                current = asiotest::MakeObject(fakes);
                                ++created;
                                return current.get();
                              },
                              [&] {
                                current.reset();
                                ++released;
                              }};
  std::thread agent([&] {
    // After the first session started: its report line is written before the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const platform::OwnedHandle event(platform::OpenEventToSet(fakes.names.configEvent));
    if (event) platform::SetEventHandle(event.Get());
  });
  std::ostringstream report;
  const HostSessionResult result = RunHostSessionsWithResets(objects, {HostOutput::Tone, 1, 3000}, report);
  agent.join();
  EXPECT_EQ(result.resets, 1u) << report.str();
  EXPECT_EQ(created, 2);
  EXPECT_EQ(released, 2);
  EXPECT_TRUE(result.initialised);
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.resetRequested);
  const std::string text = report.str();
  const auto reset = text.find("reset: a new driver object after 0 buffer switches\n");
  ASSERT_NE(reset, std::string::npos) << text;
  // The first session stopped and disposed its buffers before the new object's init.
  EXPECT_LT(text.find("buffer switches: 0, sample position 0, reset requests 1\n"), reset) << text;
  EXPECT_LT(text.find("disposeBuffers: ASE_OK\n"), reset) << text;
  EXPECT_NE(text.find("init: ASIOTrue", reset), std::string::npos) << text;
  EXPECT_NE(text.find("start: ASE_OK", reset), std::string::npos) << text;
}

}  // namespace
