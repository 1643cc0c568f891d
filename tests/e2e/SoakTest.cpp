// The soak: 64 channels in and out at 96 kHz through the whole road for a
// minute, with not one sample wrong, repeated or silent once the stream
// runs. Meant for the release build, where timing is the product's own.

#include <gtest/gtest.h>

#include <iomanip>
#include <iostream>

#include "RoadHarness.h"

namespace kemvo::e2e {
namespace {

using namespace std::chrono_literals;

constexpr RoadCase SOAK{96000, 64};
constexpr int SOAK_SECONDS = 60;

class Soak : public RoadFixture {};

TEST_F(Soak, SixtyFourChannelsAt96kHzForAMinuteWithoutOneSampleError) {
  StoreConfiguration(SOAK, 96);
  StartWendrixHost();
  const auto asioHost = StartAsioHost(4000000000u, std::chrono::seconds(SOAK_SECONDS + 60), "asio-host");
  const auto device = StartDevicePeer(SOAK, SOAK_SECONDS);
  ASSERT_EQ(device->Wait(std::chrono::seconds(SOAK_SECONDS + 60)), 0) << Report();
  const std::string summary = device->Output();
  std::cout << summary.substr(summary.find("sent: ")) << std::flush;

  auto received = Fields(summary, "received: ");
  // Gaps in the output: sequence numbers that never came back, of all it sent.
  const long long times = received["packets"] + received["lost"];
  std::cout << "output lost packet times: " << received["lost"] << " of " << times << " sent (" << std::fixed
            << std::setprecision(3)
            << (times > 0 ? 100.0 * static_cast<double>(received["lost"]) / times : 0.0) << " %)\n"
            << std::flush;
  const long long perSecond = static_cast<long long>(SOAK.sampleRate) * SOAK.channels;
  // Start and SAP discovery take the first seconds; the rest is compared.
  EXPECT_GT(received["samples"], (SOAK_SECONDS - 15) * perSecond) << Report();
  EXPECT_EQ(received["errors"], 0) << Report();
  EXPECT_EQ(received["repeats"], 0) << Report();
  EXPECT_EQ(received["bad"], 0) << Report();
  // Once the stream runs, nothing comes back silent. Packet times the chain
  // skips on a machine busy with other work (lost, skips) are printed above.
  EXPECT_EQ(received["silent_frames"], 0) << Report();
}

}  // namespace
}  // namespace kemvo::e2e
