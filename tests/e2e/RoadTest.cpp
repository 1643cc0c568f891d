// The whole road of the audio as separate programs on a veth link: the remote
// device peer on one end sends the test signal and receives the output groups;
// on the other end wendrix-host runs Wendrix and the ASIO test host streams
// through KemvoASIO with its inputs looped to its outputs. The configuration
// is the one the agent would store for an owner's multicast base.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "RoadHarness.h"

namespace kemvo::e2e {
namespace {

using namespace std::chrono_literals;

class Road : public RoadFixture, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(Road, EverySampleComesBackInItsChannelAndOrder) {
  const RoadCase c = GetParam();
  StoreConfiguration(c, 96);
  StartWendrixHost();

  const auto asioHost = StartAsioHost(4000000, 25s, "asio-host");
  const auto device = StartDevicePeer(c, 15);
  ASSERT_EQ(device->Wait(60s), 0) << Report();
  asioHost->Wait(30s);
  const std::string report = Report();

  auto received = Fields(device->Output(), "received: ");
  // The first part of the 15 s goes to the host's start and SAP discovery.
  EXPECT_GT(received["samples"], static_cast<long long>(c.sampleRate) * c.channels) << report;
  // Every sample that comes back is in its channel, and nothing comes back
  // twice or out of order. Audio that the chain drops or silences when the
  // host falls behind (a busy machine, sanitizer builds) shows as skips and
  // silent frames, which this run reports but allows.
  EXPECT_EQ(received["errors"], 0) << report;
  EXPECT_EQ(received["repeats"], 0) << report;
  EXPECT_EQ(received["bad"], 0) << report;
}

// Devices announce their streams only every so often (here once, at their
// start): a stream announced while the host prepares, before its start, comes
// back from the start on, also with the adapter chosen by its address.
TEST_F(RoadFixture, StreamAnnouncedOnlyBeforeStartComesBack) {
  const RoadCase c{48000, 8};
  StoreConfiguration(c, 96);
  StartWendrixHost();
  const auto asioHost = StartAsioHost(4000000, 120s, "asio-host", {"--await-usr1"});
  ASSERT_TRUE(WaitForOutput(*asioHost, "awaiting SIGUSR1 to start", 1, 60s)) << Report();
  const auto device = StartDevicePeer(c, 0, {"--sap-interval", "300"});

  const std::string announced = "stream 0: 239.69.1.20, 8 channels, \"kemvo-device-peer 1\"\n";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string table;
  while (table != announced && std::chrono::steady_clock::now() < deadline) {
    RunningProgram status({ProgramsFolder() + "/kemvo-stream-status"}, folder.File("status.log"));
    status.Wait(10s);
    table = status.Output();
    if (table != announced) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(table, announced) << Report();

  asioHost->Signal(SIGUSR1);
  EXPECT_TRUE(WaitForReceivedSamples(*device, static_cast<long long>(c.sampleRate) * c.channels, 60s))
      << Report();
  device->Signal(SIGINT);
  ASSERT_EQ(device->Wait(30s), 0) << Report();
  auto received = Fields(device->Output(), "received: ");
  EXPECT_EQ(received["errors"], 0) << Report();
  EXPECT_EQ(received["repeats"], 0) << Report();
  EXPECT_EQ(received["bad"], 0) << Report();
}

INSTANTIATE_TEST_SUITE_P(Loopback, Road,
                         ::testing::Values(RoadCase{48000, 8}, RoadCase{48000, 16}, RoadCase{96000, 64}),
                         [](const auto& info) {
                           return std::to_string(info.param.sampleRate) + "Hz_" +
                                  std::to_string(info.param.channels) + "ch";
                         });

}  // namespace
}  // namespace kemvo::e2e
