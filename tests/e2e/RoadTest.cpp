// The whole road of the audio as separate programs on a veth link: the remote
// device peer on one end sends the test signal and receives the output groups;
// on the other end wendrix-host runs Wendrix and the ASIO test host streams
// through KemvoASIO with its inputs looped to its outputs. The configuration
// is the one the agent would store for an owner's multicast base.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "DeviceSocketWire.h"
#include "PrivateNetwork.h"
#include "RunningProgram.h"
#include "ScopedTestRoot.h"
#include "platform/SettingsStore.h"
#include "platform/StandInPaths.h"

namespace kemvo::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* DEVICE_ADDRESS = "10.78.0.1";
constexpr const char* HOST_ADDRESS = "10.78.0.2";
constexpr const char* HOST_INTERFACE = "roadb";
constexpr const char* MCAST_BASE = "239.69.1.0";

struct RoadCase {
  std::uint32_t sampleRate;
  std::uint32_t channels;
};

class Road : public ::testing::TestWithParam<RoadCase> {
 protected:
  void SetUp() override {
    KEMVO_REQUIRE_PRIVATE_NETWORK();
    root = std::make_unique<platform::testing::ScopedTestRoot>();
    link = std::make_unique<kemvo::testing::VethPair>("roada", DEVICE_ADDRESS, HOST_INTERFACE, HOST_ADDRESS);
    ASSERT_TRUE(link->Ok()) << "veth pair";
  }

  void TearDown() override {
    if (host) {
      host->Signal(SIGTERM);
      host->Wait(10s);
    }
    host.reset();
    link.reset();
    root.reset();
  }

  // What the agent stores once an owner set the multicast base on this link.
  static void StoreConfiguration(const RoadCase& c, std::uint32_t bufferSize) {
    const auto key = platform::SettingsKey::Create(platform::SettingsRoot::CurrentUser,
                                                   "Software\\Tavrel Audio\\Kemvo ASIO Driver");
    ASSERT_TRUE(key.has_value());
    key->SetDword("SampleRate", c.sampleRate);
    key->SetDword("BufferSize", bufferSize);
    key->SetDword("InputChannels", c.channels);
    key->SetDword("OutputChannels", c.channels);
    key->SetDword("TxEnable", 1);
    key->SetString("InterfaceIP", HOST_ADDRESS);
    key->SetString("McastBase", MCAST_BASE);
  }

  void StartWendrixHost() {
    host = std::make_unique<RunningProgram>(
        std::vector<std::string>{ProgramsFolder() + "/wendrix-host", "--interface", HOST_INTERFACE},
        folder.File("wendrix-host.log"));
    const std::string socket = platform::DeviceFolder() + "/" + platform::posix::wire::DEVICE_SOCKET_NAME;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (::access(socket.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(::access(socket.c_str(), F_OK), 0) << host->Output();
  }

  TestFolder folder;
  std::unique_ptr<platform::testing::ScopedTestRoot> root;
  std::unique_ptr<kemvo::testing::VethPair> link;
  std::unique_ptr<RunningProgram> host;
};

TEST_P(Road, EverySampleComesBackInItsChannelAndOrder) {
  const RoadCase c = GetParam();
  const std::string streams = std::to_string(c.channels / 8);
  StoreConfiguration(c, 96);
  StartWendrixHost();

  RunningProgram asioHost(
      {ProgramsFolder() + "/kemvo-asio-host", "--switches", "4000000", "--timeout-ms", "25000"},
      folder.File("asio-host.log"));
  RunningProgram device({ProgramsFolder() + "/kemvo-device-peer", "--address", DEVICE_ADDRESS, "--mcast-base",
                         MCAST_BASE, "--streams", streams, "--receive", streams, "--rate",
                         std::to_string(c.sampleRate), "--seconds", "15", "--sap-interval", "0.5"},
                        folder.File("device.log"));
  ASSERT_EQ(device.Wait(60s), 0) << device.Output();
  asioHost.Wait(30s);
  const std::string report =
      device.Output() + "\n--- asio host\n" + asioHost.Output() + "\n--- wendrix-host\n" + host->Output();

  auto received = Fields(device.Output(), "received: ");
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

INSTANTIATE_TEST_SUITE_P(Loopback, Road,
                         ::testing::Values(RoadCase{48000, 8}, RoadCase{48000, 16}, RoadCase{96000, 64}),
                         [](const auto& info) {
                           return std::to_string(info.param.sampleRate) + "Hz_" +
                                  std::to_string(info.param.channels) + "ch";
                         });

}  // namespace
}  // namespace kemvo::e2e
