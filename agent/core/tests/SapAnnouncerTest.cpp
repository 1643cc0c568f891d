#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ManagerFixture.h"
#include "PacketCapture.h"
#include "SapPackets.h"

namespace {

using kemvo::testing::CapturedFrame;
using kemvo::testing::PacketCapture;
using kemvo::testing::Shell;
using kemvo::testing::VethPair;
using namespace std::chrono_literals;

// Two links whose address order as text ("10.10..." first) differs from their numeric order.
const char* const LINK_A = "10.9.0.5";
const char* const LINK_B = "10.10.0.5";
const char* const TAP_A = "kvsapa1";
const char* const TAP_B = "kvsapb1";
const std::uint32_t BASE = 0xEF450100;  // 239.69.1.0

// One captured SAP packet: where it arrived and what it carries.
struct SapFrame {
  std::string tap;
  std::string origin;  // the packet's originating source field
  std::uint8_t flags = 0;
  std::uint8_t authLength = 0;
  std::string sdp;
  SapPacket payload;
  CapturedFrame frame;

  bool IsDiscovery() const { return flags == 0x20 && authLength == 1; }
  bool IsStream() const { return flags == 0x20 && authLength == 0; }
  bool IsDeletion() const { return flags == 0x24; }
};

std::vector<SapFrame> Parse(const std::vector<CapturedFrame>& frames) {
  std::vector<SapFrame> parsed;
  for (const auto& frame : frames) {
    SapFrame sap;
    sap.payload = frame.UdpPayload();
    if (sap.payload.size() < sizeof(SapHeader)) continue;
    sap.tap = frame.interfaceName;
    sap.flags = sap.payload[0];
    sap.authLength = sap.payload[1];
    sap.origin = boost::asio::ip::address_v4({sap.payload[4], sap.payload[5], sap.payload[6], sap.payload[7]})
                     .to_string();
    sap.sdp.assign(sap.payload.begin() + sizeof(SapHeader), sap.payload.end());
    sap.frame = frame;
    parsed.push_back(std::move(sap));
  }
  return parsed;
}

template <typename Predicate>
std::vector<SapFrame> Only(const std::vector<SapFrame>& frames, Predicate keep) {
  std::vector<SapFrame> kept;
  for (const auto& frame : frames) {
    if (keep(frame)) kept.push_back(frame);
  }
  return kept;
}

double MillisecondsBetween(const SapFrame& earlier, const SapFrame& later) {
  return std::chrono::duration<double, std::milli>(later.frame.at - earlier.frame.at).count();
}

class SapAnnouncer : public ManagerFixture {
 protected:
  void AdjustOptions(NetworkManager::Options& o) override {
    o.sap = {};  // the built-in listener, announcer and deletion throughout
    o.sapAnnouncePause = 1000ms;
  }

  void SetUp() override {
    ManagerFixture::SetUp();
    if (IsSkipped()) return;
    // The agent's ends carry the addresses; the captures sit on the bare peer ends.
    linkA = std::make_unique<VethPair>("kvsapa0", LINK_A, TAP_A, "");
    linkB = std::make_unique<VethPair>("kvsapb0", LINK_B, TAP_B, "");
    ASSERT_TRUE(linkA->Ok() && linkB->Ok()) << "could not create the links";
    // A link reports itself up a moment after it is set up.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (NetworkManager::ListWiredInterfaceIps().size() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(NetworkManager::ListWiredInterfaceIps().size(), 2u) << "the links did not come up";
    capture = std::make_unique<PacketCapture>(std::vector<std::string>{TAP_A, TAP_B}, SAP_PORT);
    ASSERT_TRUE(capture->Ok()) << "could not capture on the links";
    SetConfig([](AppConfig& cfg) { SetTextField(cfg.InterfaceIP, LINK_A); });
  }

  void TearDown() override {
    manager.reset();
    capture.reset();
    ManagerFixture::TearDown();
    linkA.reset();
    linkB.reset();
  }

  std::vector<SapFrame> Captured() { return Parse(capture->Frames()); }

  // Waits until `count` captured packets (from `from` on) satisfy keep.
  template <typename Predicate>
  std::vector<SapFrame> WaitFor(std::size_t count, Predicate keep, std::size_t from = 0,
                                std::chrono::milliseconds timeout = 10s) {
    std::vector<SapFrame> kept;
    capture->WaitFor(
        [&](const std::vector<CapturedFrame>& frames) {
          const auto parsed = Parse(frames);
          kept = Only(
              std::vector<SapFrame>(
                  parsed.begin() + static_cast<std::ptrdiff_t>(std::min(from, parsed.size())), parsed.end()),
              keep);
          return kept.size() >= count;
        },
        timeout);
    return kept;
  }

  void Claim(int channels) {
    SetConfig([&](AppConfig& cfg) {
      SetTextField(cfg.NetRole, "owned");
      SetTextField(cfg.Owner, "10.9.9.9");
      SetTextField(cfg.McastBase, "239.69.1.0");
      cfg.InputChannels = channels;
      cfg.OutputChannels = channels;
      cfg.TxEnable = true;
      cfg.SampleRate = 48000;
    });
  }

  SapPacket Stream(const char* origin, int index, int rate, bool deletion) {
    return BuildStreamPacket(manager->GetDeviceName(), boost::asio::ip::make_address_v4(origin), index,
                             BASE + static_cast<std::uint32_t>(index), rate, deletion);
  }

  std::unique_ptr<VethPair> linkA, linkB;
  std::unique_ptr<PacketCapture> capture;
};

TEST_F(SapAnnouncer, EachCycleServesEveryLinkInAddressTextOrderWithItsOwnOrigin) {
  manager->Start();
  const auto discoveries = WaitFor(2, [](const SapFrame& f) { return f.IsDiscovery(); });
  ASSERT_EQ(discoveries.size(), 2u);
  const struct {
    const char* tap;
    const char* origin;
  } expected[] = {{TAP_B, LINK_B}, {TAP_A, LINK_A}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].origin);
    const auto& d = discoveries[i];
    EXPECT_EQ(d.tap, expected[i].tap);
    EXPECT_EQ(d.frame.SourceAddress(), expected[i].origin);
    EXPECT_EQ(d.frame.DestinationAddress(), "239.255.255.255");
    EXPECT_EQ(d.frame.Ttl(), 1);
    EXPECT_EQ(d.payload, BuildDiscoveryPacket(manager->GetDeviceName(),
                                              boost::asio::ip::make_address_v4(expected[i].origin)));
  }
  EXPECT_TRUE(Only(Captured(), [](const SapFrame& f) { return !f.IsDiscovery(); }).empty())
      << "no stream is announced before a claim";

  // Claimed and transmitting: each link gets its discovery, then the streams 20 ms apart.
  const std::size_t claimedAt = Captured().size();
  Claim(16);
  ASSERT_EQ(WaitFor(
                4, [](const SapFrame& f) { return f.IsStream(); }, claimedAt)
                .size(),
            4u);
  const auto captured = Captured();
  const std::vector<SapFrame> cycle(captured.begin() + static_cast<std::ptrdiff_t>(claimedAt),
                                    captured.end());
  const auto firstStream =
      std::find_if(cycle.begin(), cycle.end(), [](const SapFrame& f) { return f.IsStream(); }) -
      cycle.begin();
  ASSERT_GE(firstStream, 1);
  ASSERT_GE(cycle.size(), static_cast<std::size_t>(firstStream) + 5u);
  const std::vector<SapFrame> sent(cycle.begin() + firstStream - 1, cycle.begin() + firstStream + 5);
  const struct {
    const char* tap;
    SapPacket payload;
  } order[] = {
      {TAP_B, BuildDiscoveryPacket(manager->GetDeviceName(), boost::asio::ip::make_address_v4(LINK_B))},
      {TAP_B, Stream(LINK_B, 0, 48000, false)},
      {TAP_B, Stream(LINK_B, 1, 48000, false)},
      {TAP_A, BuildDiscoveryPacket(manager->GetDeviceName(), boost::asio::ip::make_address_v4(LINK_A))},
      {TAP_A, Stream(LINK_A, 0, 48000, false)},
      {TAP_A, Stream(LINK_A, 1, 48000, false)},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].tap, order[i].tap);
    EXPECT_EQ(sent[i].payload, order[i].payload);
  }
  // Kernel receive times; the gap also follows the last stream of a link.
  EXPECT_GE(MillisecondsBetween(sent[1], sent[2]), 19.0);
  EXPECT_GE(MillisecondsBetween(sent[2], sent[3]), 19.0);
  EXPECT_GE(MillisecondsBetween(sent[4], sent[5]), 19.0);
}

TEST_F(SapAnnouncer, ARateChangeWhileTransmittingWithdrawsTheOldStreamsWithTheOldRate) {
  manager->Start();
  Claim(16);
  ASSERT_EQ(WaitFor(4, [](const SapFrame& f) { return f.IsStream(); }).size(), 4u);

  const std::size_t changedAt = Captured().size();
  SetConfig([](AppConfig& cfg) { cfg.SampleRate = 96000; });
  // Sent on this thread before UpdateConfig returns, once per stream and link, 10 ms apart.
  const auto deletions = WaitFor(
      4, [](const SapFrame& f) { return f.IsDeletion(); }, changedAt, 2s);
  ASSERT_EQ(deletions.size(), 4u);
  for (const char* link : {LINK_A, LINK_B}) {
    SCOPED_TRACE(link);
    const auto own = Only(deletions, [&](const SapFrame& f) { return f.origin == link; });
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].payload, Stream(link, 0, 48000, true));
    EXPECT_EQ(own[1].payload, Stream(link, 1, 48000, true));
    EXPECT_EQ(own[0].frame.SourceAddress(), link);
    EXPECT_GE(MillisecondsBetween(own[0], own[1]), 9.0);
  }
  EXPECT_EQ(Count(LogText(), "SAP stream parameters changed. Broadcasting deletion packet for old stream."),
            1u);

  const auto renewed = WaitFor(
      2,
      [](const SapFrame& f) {
        return f.IsStream() && f.sdp.find("a=rtpmap:98 L24/96000/8\r\n") != std::string::npos;
      },
      changedAt);
  // The wait ends at two, but the cycle's other streams may already have come in.
  EXPECT_GE(renewed.size(), 2u) << "the next cycle announces the new rate";
}

TEST_F(SapAnnouncer, ALinkGoingDownClosesItsSocketOnceAndComingBackBindsAgain) {
  manager->Start();
  ASSERT_EQ(WaitFor(2, [](const SapFrame& f) { return f.IsDiscovery(); }).size(), 2u);
  const std::string closed = "Interface 10.9.0.5 no longer available. Closing its SAP socket.";
  const std::string bound = "SAP Sender bound to interface: 10.9.0.5";
  EXPECT_EQ(Count(LogText(), bound), 1u);

  ASSERT_TRUE(Shell("ip link set kvsapa0 down"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Count(LogText(), closed) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  // Two more cycles without the link.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(Count(LogText(), closed), 1u);
  EXPECT_EQ(Count(LogText(), "SAP Socket Exception"), 0u);

  ASSERT_TRUE(Shell("ip link set kvsapa0 up"));
  const std::size_t upAt = Captured().size();
  const auto back = WaitFor(
      1, [](const SapFrame& f) { return f.IsDiscovery() && f.tap == TAP_A; }, upAt);
  EXPECT_EQ(back.size(), 1u);
  EXPECT_EQ(Count(LogText(), bound), 2u);
  EXPECT_EQ(Count(LogText(), closed), 1u);
}

// The announcer as shipped: 15 s between cycles.
class SapAnnouncerPause : public SapAnnouncer {
 protected:
  void AdjustOptions(NetworkManager::Options& o) override { o.sap = {}; }
};

TEST_F(SapAnnouncerPause, StopDuringThePauseReturnsPromptly) {
  manager->Start();
  ASSERT_EQ(WaitFor(2, [](const SapFrame& f) { return f.IsDiscovery(); }).size(), 2u);
  std::this_thread::sleep_for(300ms);
  const auto before = std::chrono::steady_clock::now();
  manager->Stop();
  // Only a hang of the pause (15 s) fails this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

// tshark's verdict on one captured frame.
struct Dissection {
  std::string protocols, flags, authLength, hash, origin, connection, warnings;
};

std::vector<Dissection> Dissect(const std::string& pcap) {
  const std::string command =
      "tshark -r '" + pcap +
      "' -T fields -E separator=/t -E occurrence=a -E aggregator=';' -e _ws.col.Protocol "
      "-e sap.flags -e sap.auth.len -e sap.message_identifier_hash -e sap.originating_source "
      "-e sdp.connection_info.address -e _ws.expert.message 2>/dev/null";
  std::vector<Dissection> rows;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return rows;
  std::string output;
  char chunk[4096];
  while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr) output += chunk;
  ::pclose(pipe);
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) fields.push_back(cell);
    fields.resize(7);
    rows.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]});
  }
  return rows;
}

TEST_F(SapAnnouncer, TsharkDissectsEveryPacketAsSap) {
  if (!Shell("command -v tshark")) GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
  manager->Start();
  Claim(16);
  ASSERT_EQ(WaitFor(4, [](const SapFrame& f) { return f.IsStream(); }).size(), 4u);
  SetConfig([](AppConfig& cfg) { cfg.SampleRate = 96000; });
  ASSERT_EQ(WaitFor(4, [](const SapFrame& f) { return f.IsDeletion(); }).size(), 4u);

  const auto frames = capture->Frames();
  const auto parsed = Parse(frames);
  ASSERT_EQ(parsed.size(), frames.size());
  const std::string pcap = std::string(std::getenv("KEMVO_ROOT")) + "/sap.pcap";
  ASSERT_TRUE(PacketCapture::WritePcap(pcap, frames));
  const auto rows = Dissect(pcap);
  ASSERT_EQ(rows.size(), frames.size()) << "tshark read every captured frame";

  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + ": " + parsed[i].sdp.substr(0, 40));
    const auto& row = rows[i];
    EXPECT_EQ(row.hash, "0x1234");
    EXPECT_EQ(row.origin, parsed[i].origin);
    if (parsed[i].IsDiscovery()) {
      // Its authentication length of 1 with no authentication data is kept for the peers.
      EXPECT_EQ(row.protocols, "SAP");
      EXPECT_EQ(row.flags, "0x20");
      EXPECT_EQ(row.authLength, "1");
      EXPECT_EQ(row.warnings.rfind("Bogus authentication length", 0), 0u) << row.warnings;
      EXPECT_EQ(row.warnings.find(';'), std::string::npos) << "exactly one warning: " << row.warnings;
    } else {
      EXPECT_EQ(row.protocols, "SAP/SDP");
      EXPECT_EQ(row.flags, parsed[i].IsDeletion() ? "0x24" : "0x20");
      EXPECT_EQ(row.authLength, "0");
      EXPECT_EQ(row.connection.rfind("239.69.1.", 0), 0u) << row.connection;
      EXPECT_EQ(row.warnings, "");
    }
  }
}

}  // namespace
