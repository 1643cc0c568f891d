// The test peers' wire formats and test signal, judged byte by byte: what a
// peer writes must mean what the formats say, or every test built on the
// peers proves nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "RtpPacket.h"
#include "RtpSequence.h"
#include "SapAnnouncement.h"
#include "SendSchedule.h"
#include "TestSignal.h"
#include "WavFile.h"

namespace kemvo::peers {
namespace {

// Takes ints so that literals such as 0xAB need no cast. The cast keeps the low 8 bits of each
// value, so the callers stay within 0 to 255.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> bytes;
  for (int v : values) bytes.push_back(static_cast<std::uint8_t>(v));
  return bytes;
}

TEST(RtpPacket, FixedHeaderHasTheFieldsBigEndian) {
  RtpHeader header;
  header.payloadType = 98;
  header.sequence = 0xABCD;
  header.timestamp = 0x01020304;
  header.ssrc = 12345;
  const RtpFixedHeader wire = ToWire(header);
  // The copy takes the struct as it lies in memory, so the test also fails on a gap between
  // fields: the vector comparison covers the length, which must be 12.
  std::vector<std::uint8_t> bytes(sizeof(wire));
  std::memcpy(bytes.data(), &wire, sizeof(wire));
  // 0x80 is version 2 with no padding, extension or CSRC, 98 leaves the marker bit clear, and
  // 12345 is 0x3039.
  EXPECT_EQ(bytes, Bytes({0x80, 98, 0xAB, 0xCD, 1, 2, 3, 4, 0, 0, 0x30, 0x39}));
}

// Offset and size are counted in bytes from the start of the packet. They are not looked at when
// valid is false.
struct ParseCase {
  const char* name;
  std::vector<std::uint8_t> packet;
  bool valid;
  std::size_t payloadOffset;
  std::size_t payloadSize;
};

TEST(RtpPacket, ParseFindsThePayloadOrRefuses) {
  // The base of the variants below: a 12-byte header with sequence 1, timestamp 2 and SSRC 3, then
  // two payload bytes. The variants leave those three fields alone, so one set of checks serves
  // every packet that parses.
  const std::vector<std::uint8_t> plain = Bytes({0x80, 98, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 0xBB});
  std::vector<std::uint8_t> csrc = plain;
  csrc[0] = 0x81;  // one CSRC: 4 bytes before the payload
  csrc.insert(csrc.begin() + 12, {9, 9, 9, 9});
  std::vector<std::uint8_t> extension = plain;
  extension[0] = 0x90;  // an extension of one word after its 4-byte head
  // The length 1 counts 32-bit words after the 4-byte head, so the payload begins at 12 + 4 + 4 =
  // 20.
  extension.insert(extension.begin() + 12, {0xBE, 0xDE, 0, 1, 7, 7, 7, 7});
  std::vector<std::uint8_t> padded = plain;
  padded[0] = 0xA0;
  // The last byte of a padded packet counts the padding with itself included. Here 16 bytes less
  // 12 of header and 2 of padding leave a payload of 2.
  padded.insert(padded.end(), {0, 2});
  std::vector<std::uint8_t> overPadded = plain;
  overPadded[0] = 0xA0;
  // Replaces 0xBB, so the packet claims 9 bytes of padding where only 2 bytes follow the header.
  overPadded.back() = 9;
  std::vector<std::uint8_t> version1 = plain;
  version1[0] = 0x40;
  std::vector<std::uint8_t> csrcBeyond = plain;
  // Fifteen CSRC entries would put the payload at 12 + 60 = 72, far beyond the 14 bytes there are.
  csrcBeyond[0] = 0x8F;
  const ParseCase cases[] = {
      {"plain", plain, true, 12, 2},
      {"one CSRC", csrc, true, 16, 2},
      {"extension", extension, true, 20, 2},
      {"padding", padded, true, 12, 2},
      {"padding longer than the payload", overPadded, false, 0, 0},
      {"version 1", version1, false, 0, 0},
      {"CSRC list past the end", csrcBeyond, false, 0, 0},
      {"shorter than the header", Bytes({0x80, 98, 0, 1}), false, 0, 0},
  };
  for (const ParseCase& c : cases) {
    const auto view = ParseRtp(c.packet);
    ASSERT_EQ(view.has_value(), c.valid) << c.name;
    if (!view) continue;
    // The subtraction holds only because the payload points into the packet itself; a parser that
    // returned a copy would break this check.
    EXPECT_EQ(view->payload.data() - c.packet.data(), static_cast<std::ptrdiff_t>(c.payloadOffset)) << c.name;
    EXPECT_EQ(view->payload.size(), c.payloadSize) << c.name;
    EXPECT_EQ(view->header.sequence, 1) << c.name;
    EXPECT_EQ(view->header.timestamp, 2u) << c.name;
    EXPECT_EQ(view->header.ssrc, 3u) << c.name;
  }
}

TEST(RtpPacket, SequenceDistanceWraps) {
  // The distance runs from the first number to the second by the shorter way round: 65535, 0, 1, 2
  // is three steps forward, and the same way back is -3.
  EXPECT_EQ(SequenceDistance(65535, 2), 3);
  EXPECT_EQ(SequenceDistance(2, 65535), -3);
  EXPECT_EQ(SequenceDistance(100, 100), 0);
}

// The three lists run in parallel, one entry for each packet. Where extended is -1, the beginsRun
// entry is only a filler and is not checked.
struct SequenceCase {
  const char* name;
  std::vector<std::uint16_t> sequences;
  std::vector<std::int64_t> extended;  // -1: too late to be placed
  std::vector<bool> beginsRun;
};

// A receiver's order of one stream: wraps, packets a little late, a single
// packet far behind, and a sender that starts again at 0 while packets of its
// old run may still wait: the new run is placed above the old one.
TEST(RtpSequence, PlacesPacketsAcrossWrapsAndSenderRestarts) {
  // Extended numbers go on above 65535, so 0 after 65535 becomes 65536. Being 100 behind (3 after
  // 103) is still late, while 4991 behind (10 after 5001) is refused. A refused packet followed by
  // its direct successor shows a restart: 0 is dropped, then 1 is placed at 5002, right above the
  // highest number so far, and begins a run. Distance counts modulo 65536, so 65000 after 300 is
  // 836 behind, not a jump ahead.
  const SequenceCase cases[] = {
      {"wrap", {65534, 65535, 0, 1}, {65534, 65535, 65536, 65537}, {true, false, false, false}},
      {"late_within_the_window",
       {100, 101, 103, 102, 3},
       {100, 101, 103, 102, 3},
       {true, false, false, false, false}},
      {"one_far_behind", {5000, 5001, 10, 5002}, {5000, 5001, -1, 5002}, {true, false, false, false}},
      {"sender_restarts",
       {5000, 5001, 0, 1, 2},
       {5000, 5001, -1, 5002, 5003},
       {true, false, false, true, false}},
      {"restart_behind_across_the_wrap", {300, 65000, 65001}, {300, -1, 301}, {true, false, true}},
      {"jump_ahead_is_a_gap", {10, 5000, 5001}, {10, 5000, 5001}, {true, false, false}},
  };
  for (const SequenceCase& c : cases) {
    // Made anew for each case, because the order remembers its highest number and any refused
    // packet.
    RtpSequence order;
    for (std::size_t i = 0; i < c.sequences.size(); ++i) {
      const auto placed = order.Place(c.sequences[i]);
      if (c.extended[i] < 0) {
        EXPECT_FALSE(placed.has_value()) << c.name << " packet " << i;
        continue;
      }
      ASSERT_TRUE(placed.has_value()) << c.name << " packet " << i;
      EXPECT_EQ(placed->extended, c.extended[i]) << c.name << " packet " << i;
      EXPECT_EQ(placed->beginsRun, c.beginsRun[i]) << c.name << " packet " << i;
    }
  }
}

TEST(SapAnnouncement, DevicePacketHasHeaderPayloadTypeAndSdp) {
  AnnouncedStream stream;
  stream.sessionName = "peer 1";
  stream.origin = 0x0A4D0001;  // 10.77.0.1
  stream.group = 0xEF450114;   // 239.69.1.20
  stream.messageIdHash = 0x4B00;
  const std::vector<std::uint8_t> packet = SapPacket(stream, false);
  // Guards the iterators below: 8 bytes of header and 16 of payload type come before the SDP.
  ASSERT_GT(packet.size(), 24u);
  // 0x20 is SAP version 1, an announcement with an IPv4 origin; then come an authentication length
  // of 0, the hash and the origin, both big endian.
  EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.begin() + 8),
            Bytes({0x20, 0x00, 0x4B, 0x00, 10, 77, 0, 1}));
  // The explicit length of 16 keeps the closing zero byte in the comparison; without it the string
  // would end after 15 characters.
  EXPECT_EQ(std::string(packet.begin() + 8, packet.begin() + 24), std::string("application/sdp\0", 16));
  const std::string sdp(packet.begin() + 24, packet.end());
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(sdp.rfind("v=0\r\no=- 19200 0 IN IP4 10.77.0.1\r\ns=peer 1\r\nc=IN IP4 239.69.1.20/32\r\n", 0),
            0u);
  EXPECT_NE(sdp.find("\r\na=rtpmap:98 L24/48000/8\r\na=ptime:0.5\r\n"), std::string::npos);
  EXPECT_EQ(sdp.substr(sdp.size() - 2), "\r\n");
  // A deletion differs in the message type bit alone.
  std::vector<std::uint8_t> deletion = SapPacket(stream, true);
  EXPECT_EQ(deletion[0], 0x24);
  // With the first byte put back, the comparison covers all the rest, hash included: a deletion
  // must name the same announcement it withdraws.
  deletion[0] = 0x20;
  EXPECT_EQ(deletion, packet);
}

// The steps a sender takes when it wakes at one moment, runs of packets
// shortened to their count: "P1001 A P1000 A".
std::string StepsOwedAt(SendSchedule& schedule, SendSchedule::Clock::time_point now) {
  std::string steps;
  int packets = 0;
  // Each call to Next takes one step off the schedule, so the loop ends once nothing more is owed
  // at now. Any step that is neither Packet nor Sleep counts as an announcement.
  for (auto step = schedule.Next(now); step != SendSchedule::Step::Sleep; step = schedule.Next(now)) {
    if (step == SendSchedule::Step::Packet) {
      ++packets;
      continue;
    }
    // The run is written before the announcement that ends it, which keeps the text in the order
    // of the steps.
    if (packets > 0) steps += "P" + std::to_string(packets) + " ";
    packets = 0;
    steps += "A ";
  }
  if (packets > 0) steps += "P" + std::to_string(packets) + " ";
  return steps;
}

// A sender on a busy machine that wakes late owes the packets since, and the
// announcements that fell due meanwhile go out among them in time order: a
// sender that stays behind still announces its streams.
TEST(SendSchedule, AnnouncementsFallDueAmongThePacketsOfALateWakeUp) {
  using namespace std::chrono_literals;
  struct ScheduleCase {
    const char* name;
    std::chrono::milliseconds late;
    std::uint64_t totalPackets;
    const char* steps;
    std::chrono::microseconds nextDue;
  };
  // Packets fall due every 0.5 ms from the start itself, announcements every 500 ms but not at the
  // start. Up to 500 ms that makes 1001 packets, both ends counted, and the packet due at the same
  // moment as an announcement goes first. At 700 ms another 400 packets follow, and the next is
  // due at 700.5 ms. The totals are large enough that no case runs out of packets.
  const ScheduleCase cases[] = {
      {"on_time", 0ms, 100, "P1 ", 500us},
      {"late_by_a_second", 1000ms, 100000, "P1001 A P1000 A ", 1000500us},
      {"late_across_one_announcement", 700ms, 100000, "P1001 A P400 ", 700500us},
  };
  for (const ScheduleCase& c : cases) {
    // A fixed moment in place of the real clock, so the result does not depend on the machine's
    // speed.
    const SendSchedule::Clock::time_point start{10s};
    SendSchedule schedule(start, 500us, 500ms, c.totalPackets);
    EXPECT_EQ(StepsOwedAt(schedule, start + c.late), c.steps) << c.name;
    EXPECT_EQ(schedule.NextDue() - start, c.nextDue) << c.name;
  }
}

TEST(TestSignal, EverySampleGivesItsIndexBackOnItsOwnChannelOnly) {
  for (std::uint32_t channel : {0u, 7u, 8u, 63u}) {
    // The last two indices lie at and beyond the end of the period: SIGNAL_PERIOD + 5 must read
    // back as 5.
    for (std::uint32_t index : {0u, 1u, 12345u, SIGNAL_PERIOD - 1, SIGNAL_PERIOD + 5}) {
      const std::uint32_t sample = SignalSample(channel, index);
      EXPECT_LE(sample, 0xFFFFFFu);
      // SignalIndex returns an optional. An empty one is unequal to any number, so it fails here,
      // but satisfies the check on the next channel, where no index is as good as a wrong one.
      EXPECT_EQ(SignalIndex(channel, sample), index % SIGNAL_PERIOD) << channel << " " << index;
      // Another channel reads it as another index, so a swapped channel shows.
      EXPECT_NE(SignalIndex(channel + 1, sample), index % SIGNAL_PERIOD);
    }
  }
  // Top bits that are no sign extension are no sample of the signal.
  EXPECT_FALSE(SignalIndex(0, 0x7FFFFF).has_value());
  EXPECT_FALSE(SignalIndex(0, 0x800000).has_value());
}

// Frames of 8 interleaved channels from channel 0 on, with the index rising by one per frame; two
// frames make 48 bytes.
std::vector<std::uint8_t> SignalFrames(std::uint32_t firstIndex, std::uint32_t frames) {
  std::vector<std::uint8_t> bytes(frames * 8 * L24_BYTES);
  WriteSignalL24(0, 8, firstIndex, frames, bytes);
  return bytes;
}

// The size must be a whole number of frames, or the last subspan would reach past the end.
void Feed(SignalChecker& checker, const std::vector<std::uint8_t>& frames) {
  for (std::size_t at = 0; at < frames.size(); at += 8 * L24_BYTES) {
    checker.Frame(std::span(frames).subspan(at, 8 * L24_BYTES));
  }
}

TEST(SignalChecker, TellsSilenceStaleAudioAndSwappedChannelsApart) {
  const std::vector<std::uint8_t> silence(24 * 8 * L24_BYTES, 0);
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> pieces;
    SignalChecker::Counts expected;
  };
  // Swapping three bytes with the next three exchanges two whole samples, so the case expects
  // exactly two errors and no skip.
  std::vector<std::uint8_t> swapped = SignalFrames(48, 24);
  std::swap_ranges(swapped.begin(), swapped.begin() + 3, swapped.begin() + 3);  // channels 0 and 1 of frame 0
  // The checker goes on counting through silence: after frames 0 to 23 and 24 silent ones it
  // expects 48, so a signal resuming at 48 is no skip, but one resuming at 24 is. Silent frames
  // are not compared, hence 48 * 8. In the stale case the second 0 is a repeat, and the jump from
  // 23 to 48 is a skip. Leading silence is counted apart, and the signal may then begin at any
  // index, such as 1000.
  const Case cases[] = {
      // samples compared, errors, skips, repeats, silent frames, leading silent frames
      {"leading silence, then the signal", {silence, SignalFrames(1000, 48)}, {48 * 8, 0, 0, 0, 0, 24}},
      {"a lost packet played as silence",
       {SignalFrames(0, 24), silence, SignalFrames(48, 24)},
       {48 * 8, 0, 0, 0, 24, 0}},
      {"a stale packet in place of a lost one",
       {SignalFrames(0, 24), SignalFrames(0, 24), SignalFrames(48, 24)},
       {72 * 8, 0, 1, 1, 0, 0}},
      {"a missing packet", {SignalFrames(0, 24), SignalFrames(48, 24)}, {48 * 8, 0, 1, 0, 0, 0}},
      {"two channels swapped", {SignalFrames(0, 48), swapped}, {72 * 8, 2, 0, 0, 0, 0}},
      {"audio resuming late behind inserted silence",
       {SignalFrames(0, 24), silence, SignalFrames(24, 24)},
       {48 * 8, 0, 1, 0, 24, 0}},
      {"across the signal's wrap", {SignalFrames(SIGNAL_PERIOD - 24, 48)}, {48 * 8, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SignalChecker checker(0, 8);
    // All pieces go into one checker, since the faults lie at the joins between them.
    for (const auto& piece : c.pieces) Feed(checker, piece);
    const auto& got = checker.Result();
    EXPECT_EQ(got.samplesCompared, c.expected.samplesCompared) << c.name;
    EXPECT_EQ(got.sampleErrors, c.expected.sampleErrors) << c.name;
    EXPECT_EQ(got.skips, c.expected.skips) << c.name;
    EXPECT_EQ(got.repeats, c.expected.repeats) << c.name;
    EXPECT_EQ(got.silentFrames, c.expected.silentFrames) << c.name;
    EXPECT_EQ(got.leadingSilentFrames, c.expected.leadingSilentFrames) << c.name;
  }
}

TEST(WavWriter, WritesExtensible24BitLittleEndianWithItsSizes) {
  const std::string path = ::testing::TempDir() + "peer_wire_test.wav";
  {
    WavWriter wav(path, 8, 96000);
    ASSERT_TRUE(wav.Ok());
    const std::vector<std::uint8_t> frames = SignalFrames(0, 2);
    EXPECT_TRUE(wav.AppendL24(std::span(frames).subspan(0, 24)));
    EXPECT_TRUE(wav.AppendL24(std::span(frames).subspan(24, 24)));
    // 23 bytes are no whole frame of 8 * 3. The refused call must leave nothing behind, which the
    // 48 data bytes below confirm.
    EXPECT_FALSE(wav.AppendL24(std::span(frames).subspan(0, 23)));
    EXPECT_TRUE(wav.Close());
  }
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being read as the declaration of a function.
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  // Removed before the first assertion, so that a failing test leaves no file behind.
  std::remove(path.c_str());
  ASSERT_EQ(file.size(), 68u + 48u);
  WavHeader header;
  std::memcpy(&header, file.data(), sizeof(header));
  EXPECT_EQ(std::string(header.riff, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 68 + 48 - 8.
  EXPECT_EQ(header.riffSize, 60u + 48u);
  EXPECT_EQ(header.formatTag, 0xFFFE);
  EXPECT_EQ(header.channels, 8);
  EXPECT_EQ(header.sampleRate, 96000u);
  EXPECT_EQ(header.byteRate, 96000u * 24u);
  EXPECT_EQ(header.blockAlign, 24);
  EXPECT_EQ(header.bitsPerSample, 24);
  EXPECT_EQ(header.dataSize, 48u);
  // The first sample, channel 0 at index 0, little-endian.
  const std::uint32_t first = SignalSample(0, 0);
  EXPECT_EQ(file[68], first & 0xFF);
  EXPECT_EQ(file[69], (first >> 8) & 0xFF);
  // No mask is needed for the top byte, because a sample never exceeds 24 bits.
  EXPECT_EQ(file[70], first >> 16);
}

}  // namespace
}  // namespace kemvo::peers
