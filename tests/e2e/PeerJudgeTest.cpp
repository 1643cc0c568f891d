// The test peers judged by programs not written here: GStreamer receives the
// device peer's RTP and sends L24 that the peer decodes; tshark dissects the
// peer's RTP and SAP. Runs in a private network with a veth pair.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "GStreamerSender.h"
#include "PacketCapture.h"
#include "PrivateNetwork.h"
#include "RunningProgram.h"
#include "TestSignal.h"

namespace kemvo::e2e {
namespace {

using namespace std::chrono_literals;
using kemvo::testing::CapturedFrame;

constexpr const char* SENDER_ADDRESS = "10.77.0.1";
constexpr const char* RECEIVER_ADDRESS = "10.77.0.2";
// One sample of each of the 8 channels, 3 bytes apiece: 24 bytes.
constexpr std::size_t FRAME_BYTES = 8 * peers::L24_BYTES;
// rtpL24depay gives 8 channels GStreamer's positions; output channel i carries wire channel this[i].
constexpr std::array<int, 8> GSTREAMER_8CH_ORDER = {0, 1, 2, 3, 6, 7, 4, 5};

// Gives each test its own veth pair and folder. The programs are locals of the test bodies, so
// their objects are destroyed before the link and the folder.
class PeerJudge : public ::testing::Test {
 protected:
  void SetUp() override {
    KEMVO_REQUIRE_PRIVATE_NETWORK();
    link = std::make_unique<kemvo::testing::VethPair>("judgea", SENDER_ADDRESS, "judgeb", RECEIVER_ADDRESS);
    ASSERT_TRUE(link->Ok()) << "veth pair";
  }

  static std::string DevicePeer() { return ProgramsFolder() + "/kemvo-device-peer"; }

  // Multicast sent before the receiver has joined is lost, so tests call this between starting a
  // receiver and starting its sender. It polls the interface's group list every 20 ms and gives up
  // after 10 s.
  static bool WaitJoined(const std::string& interfaceName, const std::string& group) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto groups = kemvo::testing::JoinedGroups(interfaceName);
      if (std::find(groups.begin(), groups.end(), group) != groups.end()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Polls `done` until it holds; false after a bound that only catches a hang.
  static bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // A file that does not exist yet counts as empty, so a poll on its size goes on instead of
  // ending in an exception.
  static std::uintmax_t FileSize(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
  }

  static std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Runs tshark on a capture; its standard output.
  std::string Tshark(const std::string& pcap, const std::string& arguments) {
    const std::string out = folder.File("tshark.txt");
    // The command goes through a shell: callers must quote display filters, or their || and >
    // would be taken as shell operators.
    const std::string command = "tshark -n -r " + pcap + " " + arguments + " >" + out + " 2>/dev/null";
    // No matching packet and a failed run can both leave the output empty; the exit status tells
    // them apart. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Counts newlines; with -T fields tshark prints one line per matching packet, so this is a
  // packet count.
  static std::size_t Lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  TestFolder folder;
  std::unique_ptr<kemvo::testing::VethPair> link;
};

TEST_F(PeerJudge, GStreamerReceivesThePeersSignalSampleForSample) {
  const std::string raw = folder.File("gst.raw");
  // -e lets the later SIGINT close the file through an end of stream, and the unbuffered sink
  // makes the file's size show what has been written so far.
  RunningProgram gstreamer(
      {"gst-launch-1.0", "-e", "-q", "udpsrc", "multicast-iface=judgeb", "address=239.69.1.20", "port=5004",
       "caps=application/x-rtp,media=audio,clock-rate=48000,encoding-name=L24,channels=8,payload=98", "!",
       "rtpL24depay", "!", "filesink", "buffer-mode=unbuffered", "location=" + raw},
      folder.File("gst.log"));
  ASSERT_TRUE(gstreamer.Started());
  ASSERT_TRUE(WaitJoined("judgeb", "239.69.1.20")) << gstreamer.Output();

  RunningProgram peer({DevicePeer(), "--address", SENDER_ADDRESS, "--streams", "1", "--seconds", "1"},
                      folder.File("peer.log"));
  ASSERT_EQ(peer.Wait(20s), 0) << peer.Output();
  // One second in packets of 0.5 ms, 24 frames each: 48000 / 24 = 2000.
  EXPECT_EQ(Fields(peer.Output(), "sent: ")["packets"], 2000) << peer.Output();
  // GStreamer writes each packet's samples as it takes it: it is ended once it has them all.
  EXPECT_TRUE(WaitUntil([&] { return FileSize(raw) >= 48000 * FRAME_BYTES; })) << FileSize(raw);
  gstreamer.Signal(SIGINT);
  ASSERT_EQ(gstreamer.Wait(20s), 0) << gstreamer.Output();

  const std::vector<std::uint8_t> bytes = ReadFile(raw);
  // The exact size rules out lost or extra frames, and it keeps the loop below, which steps by
  // whole frames, inside the buffer.
  ASSERT_EQ(bytes.size(), 48000 * FRAME_BYTES);
  peers::SignalChecker checker(0, 8);
  std::array<std::uint8_t, FRAME_BYTES> wire;
  for (std::size_t at = 0; at < bytes.size(); at += FRAME_BYTES) {
    // Puts the channels back in wire order before checking: output channel 4 carries wire channel
    // 6, so bytes 12 to 14 of the frame go to bytes 18 to 20.
    for (int i = 0; i < 8; ++i) {
      std::copy_n(&bytes[at + i * peers::L24_BYTES], peers::L24_BYTES,
                  &wire[GSTREAMER_8CH_ORDER[i] * peers::L24_BYTES]);
    }
    const auto index = checker.Frame(wire);
    // The signal must start at its first frame; a later index would mean that the beginning was
    // lost.
    if (at == 0) {
      EXPECT_EQ(index, 0u);
    }
  }
  const auto& result = checker.Result();
  EXPECT_EQ(result.samplesCompared, 48000u * 8u);
  EXPECT_EQ(result.sampleErrors, 0u);
  // The counters are unsigned, so a sum of zero means that both are zero.
  EXPECT_EQ(result.skips + result.repeats, 0u);
  EXPECT_EQ(result.silentFrames + result.leadingSilentFrames, 0u);
}

TEST_F(PeerJudge, PeerDecodesGStreamersHalfMillisecondL24BitExact) {
  constexpr std::uint32_t FRAMES = 48000;
  std::vector<std::uint8_t> signal(FRAMES * FRAME_BYTES);
  peers::WriteSignalL24(0, 8, 0, FRAMES, signal);
  const std::string raw = folder.File("signal.raw");
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(signal.data()), static_cast<std::streamsize>(signal.size()));

  // Here the peer sends nothing and only receives one stream, on the base group itself; the test
  // ends it with SIGTERM, after which it prints the totals read below.
  RunningProgram peer({DevicePeer(), "--address", RECEIVER_ADDRESS, "--streams", "0", "--receive", "1",
                       "--mcast-base", "239.69.1.0", "--seconds", "0"},
                      folder.File("peer.log"));
  ASSERT_TRUE(WaitJoined("judgeb", "239.69.1.0")) << peer.Output();
  // Not live: the pipeline ends by itself at the end of the file, so the wait needs no signal
  // first.
  RunningProgram gstreamer(GStreamerL24Sender(raw, "239.69.1.0", "judgea", false), folder.File("gst.log"));
  ASSERT_EQ(gstreamer.Wait(30s), 0) << gstreamer.Output();
  // The sender's exit does not mean that the peer has read everything: this leaves it time to take
  // packets still queued in its socket before it is told to stop.
  std::this_thread::sleep_for(300ms);
  peer.Signal(SIGTERM);
  ASSERT_EQ(peer.Wait(20s), 0) << peer.Output();

  auto received = Fields(peer.Output(), "received: ");
  EXPECT_EQ(received["packets"], FRAMES / 24) << peer.Output();  // 0.5 ms packets
  EXPECT_EQ(received["lost"], 0) << peer.Output();
  EXPECT_EQ(received["bad"], 0) << peer.Output();
  // One second of 8 channels: 48000 * 8 = 384000 samples, so a single missing frame shows.
  EXPECT_EQ(received["samples"], FRAMES * 8) << peer.Output();
  EXPECT_EQ(received["errors"], 0) << peer.Output();
  EXPECT_EQ(received["skips"] + received["repeats"], 0) << peer.Output();
  EXPECT_EQ(received["silent_frames"] + received["leading_silent_frames"], 0) << peer.Output();
}

TEST_F(PeerJudge, TsharkDissectsThePeersRtpAndSapWithoutAMalformedPacket) {
  // Both captures are opened on the receiving end before the peer starts, so that its first
  // packets and announcements are not missed.
  kemvo::testing::PacketCapture rtp({"judgeb"}, 5004);
  kemvo::testing::PacketCapture sap({"judgeb"}, 9875);
  ASSERT_TRUE(rtp.Ok() && sap.Ok());
  RunningProgram peer({DevicePeer(), "--address", SENDER_ADDRESS, "--streams", "2", "--rate", "96000",
                       "--seconds", "0.5", "--sap-interval", "0.2"},
                      folder.File("peer.log"));
  ASSERT_EQ(peer.Wait(20s), 0) << peer.Output();
  // A busy machine may cost the capture some frames; every frame it got is judged.
  rtp.WaitFor([](const auto& frames) { return frames.size() >= 2000; }, 2s);
  ASSERT_TRUE(sap.WaitFor([](const auto& frames) { return frames.size() >= 6; }, 5s));
  const auto rtpFrames = rtp.Frames();
  // Without a floor, a nearly empty capture would pass the checks below, which only judge the
  // frames that are there.
  ASSERT_GE(rtpFrames.size(), 100u);

  const std::string rtpFile = folder.File("rtp.pcap");
  const std::string sapFile = folder.File("sap.pcap");
  ASSERT_TRUE(kemvo::testing::PacketCapture::WritePcap(rtpFile, rtpFrames));
  // Kept in a variable, as with the RTP frames, so that the file tshark reads and the count
  // compared at the end come from the same set.
  const auto sapFrames = sap.Frames();
  ASSERT_TRUE(kemvo::testing::PacketCapture::WritePcap(sapFile, sapFrames));

  // Tells tshark to decode this port as RTP, rather than leaving the choice of dissector to its
  // defaults.
  const std::string decode = "-d udp.port==5004,rtp";
  // The filter selects only malformed packets and those with a warning or worse, so empty output
  // is the pass.
  EXPECT_EQ(Tshark(rtpFile, decode + " -Y '_ws.malformed || _ws.expert.severity >= warning'"), "");
  const std::string fields =
      Tshark(rtpFile, decode + " -Y rtp -T fields -e rtp.version -e rtp.p_type -e udp.length");
  // As many lines as frames: each captured packet was recognised as RTP, so the row check below
  // covers them all.
  EXPECT_EQ(Lines(fields), rtpFrames.size());
  // The expected UDP length is 8 bytes of UDP header, 12 of RTP header and 48 frames * 24 bytes =
  // 1152 of audio, 1172 in all; 48 frames at 96 kHz are 0.5 ms.
  std::istringstream rows(fields);
  std::string row;
  while (std::getline(rows, row)) ASSERT_EQ(row, "2\t98\t1172") << "version, payload type, UDP length";

  EXPECT_EQ(Tshark(sapFile, "-Y '_ws.malformed || _ws.expert.severity >= warning'"), "");
  const std::string sdp =
      Tshark(sapFile, "-Y sdp -T fields -e sap.flags.t -e sdp.connection_info.address -e sdp.media_attr");
  // Each of the two streams has to be announced with its own group, on consecutive addresses.
  EXPECT_NE(sdp.find("239.69.1.20"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("239.69.1.21"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("rtpmap:98 L24/96000/8"), std::string::npos) << sdp;
  EXPECT_EQ(Lines(sdp), sapFrames.size()) << "every SAP packet carries its SDP";
}

}  // namespace
}  // namespace kemvo::e2e
