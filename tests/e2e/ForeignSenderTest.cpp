// The road with senders that are not the stream's: a third host of the link
// that sends to the device's stream groups (a sequence jump and its
// continuation under the device's SSRC, copies of the device's packets marked
// TCP, random payloads) and deletes or reshapes the device's streams by SAP;
// the device itself restarting with a new SSRC and sequence numbers of its
// own; and GStreamer's rtpL24pay in the device's place, announced by SAP.
// Audio is judged by its samples at the device peer.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "GStreamerSender.h"
#include "RawFrames.h"
#include "RoadHarness.h"
#include "RtpPacket.h"
#include "SapAnnouncement.h"
#include "TestSignal.h"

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

// Frames for the third host's round: to each of the device's two stream
// groups a jump and its continuation under the device's SSRC, a copy of a
// device packet marked TCP, four random payloads and, every 25 rounds, a SAP
// deletion of the device's stream and an announcement that would reshape it.
std::vector<std::vector<std::uint8_t>> ThirdHostRound(std::mt19937& random, long long round) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint32_t k = 0; k < 2; ++k) {
    const std::uint32_t group = FIRST_GROUP + k;
    const auto jump = static_cast<std::uint16_t>(random());
    frames.push_back(Ipv4UdpFrame(THIRD_HOST, group, 5004, RtpPacket(jump, DEVICE_SSRC + k, random)));
    frames.push_back(Ipv4UdpFrame(THIRD_HOST, group, 5004,
                                  RtpPacket(static_cast<std::uint16_t>(jump + 1), DEVICE_SSRC + k, random)));
    frames.push_back(Ipv4UdpFrame(
        DEVICE, group, 5004, RtpPacket(static_cast<std::uint16_t>(jump + 2), DEVICE_SSRC + k, random), 6));
    for (int i = 0; i < 4; ++i) {
      std::vector<std::uint8_t> noise(PACKET_BYTES);
      for (std::uint8_t& byte : noise) byte = static_cast<std::uint8_t>(random());
      frames.push_back(Ipv4UdpFrame(THIRD_HOST, group, 5004, noise));
    }
    if (round % 25 == 0) {
      peers::AnnouncedStream stream;
      stream.sessionName = "kemvo-device-peer " + std::to_string(k + 1);
      stream.origin = THIRD_HOST;
      stream.group = group;
      stream.messageIdHash = static_cast<std::uint16_t>(0x4B00 + k);
      frames.push_back(Ipv4UdpFrame(THIRD_HOST, 0xEFFFFFFF, peers::SAP_PORT, peers::SapPacket(stream, true)));
      stream.sessionName = "impostor";
      stream.channels = 2;
      frames.push_back(
          Ipv4UdpFrame(THIRD_HOST, 0xEFFFFFFF, peers::SAP_PORT, peers::SapPacket(stream, false)));
    }
  }
  return frames;
}

// Sends a round of frames on an interface every period until it ends.
class LinkSender {
 public:
  using Round = std::function<std::vector<std::vector<std::uint8_t>>(long long round)>;

  LinkSender(const std::string& interfaceName, std::chrono::milliseconds period, Round round)
      : link(interfaceName) {
    if (link.Ok()) sending = std::thread([this, period, round] { Run(period, round); });
  }
  ~LinkSender() {
    stop = true;
    if (sending.joinable()) sending.join();
  }
  bool Ok() const { return link.Ok(); }
  long long FramesSent() const { return sent; }

 private:
  void Run(std::chrono::milliseconds period, const Round& round) {
    for (long long r = 0; !stop; ++r) {
      for (const auto& frame : round(r)) sent += link.Send(frame) ? 1 : 0;
      std::this_thread::sleep_for(period);  // pacing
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
};

TEST_F(ForeignSenders, AThirdHostChangesNoSampleNorDeletesOrReshapesTheStreams) {
  StoreConfiguration(STREAMS, BUFFER_SIZE);
  StartWendrixHost();
  const auto asioHost = StartAsioHost(40000000, 120s, "asio-host");
  const auto device = StartDevicePeer(STREAMS, 0);
  ASSERT_TRUE(WaitForReceivedSamples(*device, OneSecond(STREAMS), START_BOUND)) << Report();

  const long long alone = SamplesOver(*device, 4);
  long long attacked = 0;
  {
    std::mt19937 random(23);
    // A round every 4 ms: about 3.5 frames a millisecond, as many as the device
    // sends, so what the samples show is the driver's judgement of each frame and
    // not the cost of reading a flood on a loaded machine; a single jump taken for
    // a restart would still silence the stream for seconds.
    LinkSender third("roada", 4ms, [&random](long long round) { return ThirdHostRound(random, round); });
    ASSERT_TRUE(third.Ok()) << "packet socket on roada";
    attacked = SamplesOver(*device, 4);
    // Fewer on a loaded machine, and still many of each kind.
    EXPECT_GT(third.FramesSent(), 1000) << Report();
  }
  // The audio keeps coming back while the third host sends: a jump taken for
  // a restart would drop the device's packets as late for seconds. Half of
  // what came back without it leaves room for a loaded machine's variance.
  EXPECT_GT(alone, OneSecond(STREAMS)) << Report();
  EXPECT_GE(attacked, alone / 2) << "alone " << alone << "\n" << Report();
  EXPECT_EQ(StreamTable(), BOTH_STREAMS) << Report();
  ExpectNoWrongSample(*device, true);
}

// The device restarts with a new SSRC and sequence numbers of its own: killed
// (no deletion: its new SSRC is taken from its second packet), then ended
// with its deletions (taken with its new announcement).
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

// GStreamer's L24 payloader (random SSRC and first sequence number) sends the
// test signal to the first stream group, announced by SAP from its address;
// the device peer only receives what the host loops back.
TEST_F(ForeignSenders, GStreamersRtpL24payAnnouncedBySapComesBackSampleForSample) {
  const RoadCase one{48000, 8};
  // Longer than the host may take to start on a loaded machine; ended once enough came back.
  constexpr std::uint32_t FRAMES = 30 * 48000;
  std::vector<std::uint8_t> signal(FRAMES * 8 * peers::L24_BYTES);
  peers::WriteSignalL24(0, 8, 0, FRAMES, signal);
  const std::string raw = folder.File("signal.raw");
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(signal.data()), static_cast<std::streamsize>(signal.size()));

  StoreConfiguration(one, BUFFER_SIZE);
  StartWendrixHost();
  const auto asioHost = StartAsioHost(40000000, 120s, "asio-host");
  const auto device = StartDevicePeer(one, 0, {"--streams", "0"});
  peers::AnnouncedStream stream;
  stream.sessionName = "gstreamer";
  stream.origin = DEVICE;
  stream.group = FIRST_GROUP;
  stream.messageIdHash = 0x4700;
  const std::vector<std::uint8_t> announcement =
      Ipv4UdpFrame(DEVICE, 0xEFFFFFFF, peers::SAP_PORT, peers::SapPacket(stream, false));
  LinkSender sap("roada", 200ms,
                 [&announcement](long long) { return std::vector<std::vector<std::uint8_t>>{announcement}; });
  ASSERT_TRUE(sap.Ok()) << "packet socket on roada";

  RunningProgram gstreamer(GStreamerL24Sender(raw, "239.69.1.20", "roada", true), folder.File("gst.log"));
  ASSERT_TRUE(gstreamer.Started());
  EXPECT_TRUE(WaitForReceivedSamples(*device, 2 * OneSecond(one), START_BOUND)) << Report();
  gstreamer.Signal(SIGINT);
  ASSERT_EQ(gstreamer.Wait(20s), 0) << gstreamer.Output();
  EXPECT_EQ(StreamTable(), "stream 0: 239.69.1.20, 8 channels, \"gstreamer\"\n") << Report();
  ExpectNoWrongSample(*device, true);
}

}  // namespace
}  // namespace kemvo::e2e
