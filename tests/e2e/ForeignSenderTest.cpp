// The road with senders that are not the stream's: a third host of the link
// that sends to the device's stream groups (a sequence jump and its
// continuation under the device's SSRC, copies of the device's packets marked
// TCP, random payloads) and deletes the device's streams by SAP, and the
// device itself restarting with a new SSRC and sequence numbers of its own.
// Audio is judged by its samples at the device.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RawFrames.h"
#include "RoadHarness.h"
#include "RtpPacket.h"
#include "SapAnnouncement.h"

namespace kemvo::e2e {
namespace {

using namespace std::chrono_literals;

constexpr RoadCase STREAMS{48000, 16};
constexpr std::uint32_t BUFFER_SIZE = 96;
constexpr std::uint32_t DEVICE = 0x0A4E0001;       // DEVICE_ADDRESS
constexpr std::uint32_t THIRD_HOST = 0x0A4E0003;   // on the link, not configured anywhere
constexpr std::uint32_t FIRST_GROUP = 0xEF450114;  // MCAST_BASE + 20: the device's stream 0
constexpr std::uint32_t DEVICE_SSRC = 0x4B454D56;  // the device peer's stream 0
constexpr std::size_t PACKET_BYTES = peers::RTP_HEADER_SIZE + 8 * 24 * 3;
constexpr const char* BOTH_STREAMS =
    "stream 0: 239.69.1.20, 8 channels, \"kemvo-device-peer 1\"\n"
    "stream 1: 239.69.1.21, 8 channels, \"kemvo-device-peer 2\"\n";
// Generous bounds that only catch a hang on a loaded machine.
constexpr auto START_BOUND = 60s;

long long OneSecond(const RoadCase& c) { return static_cast<long long>(c.sampleRate) * c.channels; }

std::vector<std::uint8_t> RtpPacket(std::uint16_t sequence, std::uint32_t ssrc, std::mt19937& random) {
  peers::RtpHeader header;
  header.payloadType = 98;
  header.sequence = sequence;
  header.timestamp = random();
  header.ssrc = ssrc;
  const peers::RtpFixedHeader wire = peers::ToWire(header);
  std::vector<std::uint8_t> packet(PACKET_BYTES);
  std::memcpy(packet.data(), &wire, sizeof(wire));
  for (std::size_t i = sizeof(wire); i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(random());
  return packet;
}

// The third host, sending on the device's end of the link until it ends.
class ThirdHost {
 public:
  explicit ThirdHost(const std::string& interfaceName) : link(interfaceName) {
    if (link.Ok()) sending = std::thread([this] { Run(); });
  }
  ~ThirdHost() {
    stop = true;
    if (sending.joinable()) sending.join();
  }
  bool Ok() const { return link.Ok(); }
  long long FramesSent() const { return sent; }

 private:
  void Send(const std::vector<std::uint8_t>& frame) { sent += link.Send(frame) ? 1 : 0; }

  void Run() {
    std::mt19937 random(23);
    for (long long round = 0; !stop; ++round) {
      for (std::uint32_t k = 0; k < 2; ++k) {
        const std::uint32_t group = FIRST_GROUP + k;
        const auto jump = static_cast<std::uint16_t>(random());
        Send(Ipv4UdpFrame(THIRD_HOST, group, 5004, RtpPacket(jump, DEVICE_SSRC + k, random)));
        Send(Ipv4UdpFrame(THIRD_HOST, group, 5004, RtpPacket(jump + 1, DEVICE_SSRC + k, random)));
        Send(Ipv4UdpFrame(DEVICE, group, 5004, RtpPacket(jump + 2, DEVICE_SSRC + k, random), 6));
        for (int i = 0; i < 4; ++i) {
          std::vector<std::uint8_t> noise(PACKET_BYTES);
          for (std::uint8_t& byte : noise) byte = static_cast<std::uint8_t>(random());
          Send(Ipv4UdpFrame(THIRD_HOST, group, 5004, noise));
        }
        if (round % 100 == 0) {
          peers::AnnouncedStream stream;
          stream.sessionName = "kemvo-device-peer " + std::to_string(k + 1);
          stream.origin = THIRD_HOST;
          stream.group = group;
          stream.messageIdHash = static_cast<std::uint16_t>(0x4B00 + k);
          Send(Ipv4UdpFrame(THIRD_HOST, 0xEFFFFFFF, peers::SAP_PORT, peers::SapPacket(stream, true)));
        }
      }
      // Pacing: about 14 frames a millisecond.
      std::this_thread::sleep_for(1ms);
    }
  }

  RawLink link;
  std::atomic<bool> stop{false};
  std::atomic<long long> sent{0};
  std::thread sending;
};

class ForeignSenders : public RoadFixture {
 protected:
  // The driver's receive-stream table, as kemvo-stream-status prints it.
  std::string StreamTable() {
    RunningProgram tool({ProgramsFolder() + "/kemvo-stream-status"}, folder.File("status.log"));
    EXPECT_EQ(tool.Wait(10s), 0) << tool.Output();
    return tool.Output();
  }

  // Samples the device got back over the next `lines` progress lines (about a second each).
  long long SamplesOver(const RunningProgram& device, int lines) {
    const int from = Count(device.Output(), "progress: ");
    const long long before = ReceivedSamples(device);
    EXPECT_TRUE(WaitForOutput(device, "progress: ", from + lines, START_BOUND)) << Report();
    return ReceivedSamples(device) - before;
  }

  // Ends the device and expects that nothing it got back was wrong.
  void ExpectNoWrongSample(RunningProgram& device, bool noRepeats) {
    device.Signal(SIGINT);
    ASSERT_EQ(device.Wait(30s), 0) << Report();
    auto received = Fields(device.Output(), "received: ");
    EXPECT_GT(received["samples"], 0) << Report();
    EXPECT_EQ(received["errors"], 0) << Report();
    EXPECT_EQ(received["bad"], 0) << Report();
    if (noRepeats) {
      EXPECT_EQ(received["repeats"], 0) << Report();
    }
  }
};

TEST_F(ForeignSenders, AThirdHostChangesNoSampleAndCannotDeleteTheStreams) {
  StoreConfiguration(STREAMS, BUFFER_SIZE);
  StartWendrixHost();
  const auto asioHost = StartAsioHost(40000000, 120s, "asio-host");
  const auto device = StartDevicePeer(STREAMS, 0);
  ASSERT_TRUE(WaitForReceivedSamples(*device, OneSecond(STREAMS), START_BOUND)) << Report();

  const long long alone = SamplesOver(*device, 3);
  long long attacked = 0;
  {
    ThirdHost third("roada");
    ASSERT_TRUE(third.Ok()) << "packet socket on roada";
    attacked = SamplesOver(*device, 3);
    EXPECT_GT(third.FramesSent(), 10000) << Report();
  }
  // As many samples come back as in as long a time without the third host.
  EXPECT_GT(alone, OneSecond(STREAMS)) << Report();
  EXPECT_GE(attacked, alone * 8 / 10) << "alone " << alone << "\n" << Report();
  EXPECT_EQ(StreamTable(), BOTH_STREAMS) << Report();
  ExpectNoWrongSample(*device, true);
}

// The device restarts with a new SSRC and sequence numbers of its own: killed
// (no deletion: taken once its old packets have been silent a second), then
// ended with its deletions (taken with its new announcement).
TEST_F(ForeignSenders, ARestartedDeviceIsTakenWithItsNewSsrcAndSequence) {
  StoreConfiguration(STREAMS, BUFFER_SIZE);
  StartWendrixHost();
  const auto asioHost = StartAsioHost(40000000, 180s, "asio-host");
  auto device = StartDevicePeer(STREAMS, 0);
  ASSERT_TRUE(WaitForReceivedSamples(*device, OneSecond(STREAMS), START_BOUND)) << Report();
  device->Signal(SIGKILL);
  ASSERT_EQ(device->Wait(10s), 128 + SIGKILL);

  const auto restarted = StartDevicePeer(STREAMS, 0, {"--ssrc", "305419896", "--first-sequence", "1234"});
  EXPECT_TRUE(WaitForReceivedSamples(*restarted, OneSecond(STREAMS), START_BOUND)) << Report();
  ExpectNoWrongSample(*restarted, false);

  const auto again = StartDevicePeer(STREAMS, 0, {"--ssrc", "7", "--first-sequence", "40000"});
  EXPECT_TRUE(WaitForReceivedSamples(*again, OneSecond(STREAMS), START_BOUND)) << Report();
  EXPECT_EQ(StreamTable(), BOTH_STREAMS) << Report();
  ExpectNoWrongSample(*again, false);
}

}  // namespace
}  // namespace kemvo::e2e
