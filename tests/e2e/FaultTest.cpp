// The whole road under faults: a remote device that loses and reorders
// packets, configuration changes from a remote manager mid-stream, a host
// process killed, and wendrix-host restarted under a running host. Audio is
// judged by its samples at the remote device: whatever comes back is either
// the exact signal or silence, never stale or misplaced audio.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "RoadHarness.h"

namespace kemvo::e2e {
namespace {

using namespace std::chrono_literals;

constexpr RoadCase STREAMS{48000, 16};
constexpr std::uint32_t BUFFER_SIZE = 96;
// A second address of the remote end, for a second manager.
constexpr const char* OTHER_MANAGER_ADDRESS = "10.78.0.3";
constexpr const char* RESET_LINE = "reset: a new driver object";
// Generous bounds that only catch a hang on a loaded machine.
constexpr auto START_BOUND = 60s;
constexpr auto RESET_BOUND = 40s;

class Faults : public RoadFixture {
 protected:
  // One second of every channel of the case.
  static long long OneSecond(const RoadCase& c) { return static_cast<long long>(c.sampleRate) * c.channels; }

  // The agent owned by a manager of the remote end, configured for c; the
  // manager takes the `later` steps on its connection once it gets SIGUSR1.
  std::unique_ptr<RunningProgram> OwnedAgent(const RoadCase& c, const std::vector<std::string>& later = {}) {
    StoreConfiguration(c, BUFFER_SIZE);
    StartWendrixHost();
    StartAgent();
    std::vector<std::string> steps{"--name",       "owner",
                                   "--claim",      MCAST_BASE,
                                   "--samplerate", c.sampleRate == 96000 ? "96k" : "48k",
                                   "--channels",   std::to_string(c.channels)};
    if (!later.empty()) steps.push_back("--await-usr1");
    steps.insert(steps.end(), later.begin(), later.end());
    steps.push_back("--hold");
    auto manager = StartManager(steps, "manager");
    EXPECT_TRUE(WaitForOutput(*manager, " ok\n", 3, START_BOUND)) << Report();
    return manager;
  }
};

TEST_F(Faults, LostPacketsComeBackAsSilenceNeverAsStaleAudio) {
  StoreConfiguration(STREAMS, BUFFER_SIZE);
  StartWendrixHost();
  const auto asioHost = StartAsioHost(4000000, 60s, "asio-host");
  const auto device = StartDevicePeer(STREAMS, 25, {"--drop", "1", "--reorder", "2", "--seed", "7"});
  ASSERT_EQ(device->Wait(90s), 0) << Report();

  auto sent = Fields(device->Output(), "sent: ");
  auto received = Fields(device->Output(), "received: ");
  EXPECT_GT(sent["dropped"], 0) << Report();
  EXPECT_GT(sent["reordered"], 0) << Report();
  EXPECT_GT(received["samples"], 5 * OneSecond(STREAMS)) << Report();
  EXPECT_EQ(received["errors"], 0) << Report();
  EXPECT_EQ(received["repeats"], 0) << Report();
  EXPECT_EQ(received["bad"], 0) << Report();
  // The lost packet times, after the stream began, came back as silence.
  EXPECT_GT(received["silent_frames"], 0) << Report();
}

TEST_F(Faults, OwnershipChangeResetsTheHostAndTheStreamResumes) {
  const auto owner = OwnedAgent(STREAMS);
  const auto asioHost = StartAsioHost(40000000, 120s, "asio-host");
  const auto device = StartDevicePeer(STREAMS, 0);
  ASSERT_TRUE(WaitForReceivedSamples(*device, OneSecond(STREAMS), START_BOUND)) << Report();

  // The owner goes away and another manager takes the agent.
  ASSERT_TRUE(kemvo::testing::Shell(std::string("ip addr add ") + OTHER_MANAGER_ADDRESS + "/24 dev roada"));
  owner->Signal(SIGTERM);
  ASSERT_TRUE(owner->Wait(10s).has_value());
  const auto other = StartManager(
      {"--bind", OTHER_MANAGER_ADDRESS, "--name", "other", "--claim", MCAST_BASE, "--hold"}, "other-manager");
  ASSERT_TRUE(WaitForOutput(*other, " ok\n", 1, START_BOUND)) << Report();
  ASSERT_TRUE(WaitForOutput(*asioHost, RESET_LINE, 1, RESET_BOUND)) << Report();

  const long long before = ReceivedSamples(*device);
  EXPECT_TRUE(WaitForReceivedSamples(*device, before + OneSecond(STREAMS), START_BOUND)) << Report();
  ExpectNoWrongSample(*device, true);
}

// The owner moves the network from 48 to 96 kHz mid-stream on its own
// connection (a second connection from its address would end the first and
// free the device), and the remote device follows.
TEST_F(Faults, SampleRateChangeResetsTheHostAndTheStreamResumesAtTheNewRate) {
  const auto owner = OwnedAgent(STREAMS, {"--samplerate", "96k"});
  const auto asioHost = StartAsioHost(40000000, 120s, "asio-host");
  const auto device = StartDevicePeer(STREAMS, 0);
  ASSERT_TRUE(WaitForReceivedSamples(*device, OneSecond(STREAMS), START_BOUND)) << Report();

  owner->Signal(SIGUSR1);
  ASSERT_TRUE(WaitForOutput(*owner, " ok\n", 4, START_BOUND)) << Report();
  ASSERT_TRUE(WaitForOutput(*asioHost, RESET_LINE, 1, RESET_BOUND)) << Report();
  ExpectNoWrongSample(*device, true);

  const RoadCase faster{96000, STREAMS.channels};
  const auto fasterDevice = StartDevicePeer(faster, 0);
  EXPECT_TRUE(WaitForReceivedSamples(*fasterDevice, OneSecond(faster), START_BOUND)) << Report();
  ExpectNoWrongSample(*fasterDevice, true);
  EXPECT_NE(asioHost->Output().find("sample rate: 96000"), std::string::npos) << Report();
  EXPECT_EQ(Count(owner->Output(), "closed: the agent ended the connection"), 0) << Report();
}

TEST_F(Faults, KilledHostLeavesItsSlotAndRunningFlagToTheNextHost) {
  StoreConfiguration(STREAMS, BUFFER_SIZE);
  StartWendrixHost();
  const auto killed = StartAsioHost(40000000, 120s, "asio-host");
  const auto device = StartDevicePeer(STREAMS, 0);
  ASSERT_TRUE(WaitForReceivedSamples(*device, OneSecond(STREAMS), START_BOUND)) << Report();
  killed->Signal(SIGKILL);
  ASSERT_EQ(killed->Wait(10s), 128 + SIGKILL);

  // 2000 buffer switches of 96 frames: four seconds of audio at 48 kHz.
  const auto next = StartAsioHost(2000, START_BOUND, "next-asio-host");
  const long long before = ReceivedSamples(*device);
  EXPECT_EQ(next->Wait(START_BOUND + 30s), 0) << Report();
  EXPECT_GT(ReceivedSamples(*device), before) << Report();
  EXPECT_FALSE(wendrixHost->Wait(0ms).has_value()) << "wendrix-host ran on\n" << Report();
  ExpectNoWrongSample(*device, true);
}

// The driver finds its control device gone and asks the host for a reset by
// itself: no manager or agent takes part.
TEST_F(Faults, WendrixHostRestartedUnderARunningHostThenTheNextInitStreams) {
  const auto owner = OwnedAgent(STREAMS);
  const auto asioHost = StartAsioHost(40000000, 180s, "asio-host");
  const auto device = StartDevicePeer(STREAMS, 0);
  ASSERT_TRUE(WaitForReceivedSamples(*device, OneSecond(STREAMS), START_BOUND)) << Report();

  StopWendrixHost();
  StartWendrixHost();
  ASSERT_TRUE(WaitForOutput(*asioHost, RESET_LINE, 1, RESET_BOUND)) << Report();

  const long long before = ReceivedSamples(*device);
  EXPECT_TRUE(WaitForReceivedSamples(*device, before + OneSecond(STREAMS), START_BOUND)) << Report();
  ExpectNoWrongSample(*device, true);
}

}  // namespace
}  // namespace kemvo::e2e
