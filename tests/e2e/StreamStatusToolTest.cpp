// kemvo-stream-status against a streaming road: it reads the driver's
// receive-stream table on the host's own open file, again and again, and the
// stream it watches loses nothing to it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "RoadHarness.h"

namespace kemvo::e2e {
namespace {

using namespace std::chrono_literals;

class StreamStatusTool : public RoadFixture {
 protected:
  // One read: its exit code and what it printed.
  std::pair<std::optional<int>, std::string> Read(const std::string& logName) {
    RunningProgram tool({ProgramsFolder() + "/kemvo-stream-status"}, folder.File(logName));
    const std::optional<int> exit = tool.Wait(10s);
    return {exit, tool.Output()};
  }
};

TEST_F(StreamStatusTool, ReadsTheTableWhileTheHostStreamsWithoutDisturbingIt) {
  const RoadCase c{48000, 16};
  const auto [before, beforeText] = Read("status-before.log");
  EXPECT_EQ(before, 1);
  EXPECT_EQ(beforeText, "streams: no host process has the ASIO driver loaded\n");

  StoreConfiguration(c, 96);
  StartWendrixHost();
  const auto asioHost = StartAsioHost(4000000, 40s, "asio-host");
  const auto device = StartDevicePeer(c, 15);
  ASSERT_TRUE(WaitForReceivedSamples(*device, 0, 30s)) << Report();

  const std::string expected =
      "stream 0: 239.69.1.20, 8 channels, \"kemvo-device-peer 1\"\n"
      "stream 1: 239.69.1.21, 8 channels, \"kemvo-device-peer 2\"\n";
  int tables = 0;
  for (int read = 0; read < 20 && device->Wait(0ms) == std::nullopt; ++read) {
    const auto [exit, text] = Read("status.log");
    // The last reads may meet the device's goodbye, which empties the table.
    if (text == "streams: none active\n") break;
    EXPECT_EQ(exit, 0) << text;
    EXPECT_EQ(text, expected) << Report();
    tables += text == expected ? 1 : 0;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(tables, 5) << Report();
  ASSERT_EQ(device->Wait(60s), 0) << Report();
  auto received = Fields(device->Output(), "received: ");
  EXPECT_GT(received["samples"], 0) << Report();
  EXPECT_EQ(received["errors"], 0) << Report();
  EXPECT_EQ(received["repeats"], 0) << Report();
  EXPECT_EQ(received["bad"], 0) << Report();
}

}  // namespace
}  // namespace kemvo::e2e
