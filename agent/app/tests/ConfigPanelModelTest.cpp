/*
 * Drives the panel's decision functions directly, without drawing a frame: configurations, session
 * values and tables go in, and the tests compare the texts, tones and rows that come back, or the
 * configuration that was changed in place. Time is passed in as a number of seconds, so nothing
 * here waits or depends on a clock. There is no fixture; a test builds its own state, mostly from
 * default configurations. Inside a test the steps often build on each other, because the same
 * configuration or session is passed on, so their order matters.
 */
#include <gtest/gtest.h>

#include <climits>

#include "ConfigPanelModel.h"

namespace kemvo {
namespace {

// Starts from a default AppConfig, so a test sets just the fields it is about and relies on the
// defaults for the rest.
AppConfig Config(std::function<void(AppConfig&)> change) {
  AppConfig cfg;
  change(cfg);
  return cfg;
}

TEST(ConfigPanelModel, StatusLinePerState) {
  struct Case {
    const char* role;
    const char* owner;
    const char* manager;
    bool connected;
    std::string text;
    Tone dot;
  };
  // The owner's line needs both the role "owned" and an owner address; the connection state then
  // no longer counts, so the first row is green while disconnected. An empty manager name leaves
  // the leading space in the text. With the role "free", a filled-in owner is ignored.
  const Case cases[] = {
      {"owned", "192.168.1.20", "Studio A", false, "Studio A (192.168.1.20)", Tone::Green},
      {"owned", "192.168.1.20", "", true, " (192.168.1.20)", Tone::Green},
      // Owned without an owner still falls back on the connection state.
      {"owned", "", "Studio A", true, "Free", Tone::Yellow},
      {"owned", "", "Studio A", false, "Offline", Tone::Red},
      {"free", "192.168.1.20", "Studio A", true, "Free", Tone::Yellow},
      {"free", "", "", false, "Offline", Tone::Red},
  };
  for (const Case& c : cases) {
    const AppConfig cfg = Config([&](AppConfig& x) {
      SetTextField(x.NetRole, c.role);
      SetTextField(x.Owner, c.owner);
      SetTextField(x.ManagerName, c.manager);
    });
    const StatusLine line = MakeStatusLine(cfg, c.connected);
    EXPECT_EQ(line.text, c.text) << c.role << "/" << c.owner;
    EXPECT_EQ(line.dot, c.dot) << c.role << "/" << c.owner;
  }
}

// The limit is inclusive: 16 still offers 16, while 63 drops 64. A larger maximum adds nothing
// above 64, and one below 8 leaves no choice at all.
TEST(ConfigPanelModel, ChannelChoicesUpToTheManagersMaximum) {
  EXPECT_EQ(ChannelChoices(16), (std::vector<int>{8, 16}));
  EXPECT_EQ(ChannelChoices(128), (std::vector<int>{8, 16, 32, 64}));
  EXPECT_EQ(ChannelChoices(63), (std::vector<int>{8, 16, 32}));
  EXPECT_TRUE(ChannelChoices(7).empty());
}

TEST(ConfigPanelModel, BufferEditsAndCorrections) {
  struct Case {
    int rate;
    int typed;
    int stored;
  };
  // The lower bound depends on the sample rate, 24 at 48000 and 48 at 96000, so 30 typed at 96000
  // becomes 48. The upper bound is 512. INT_MIN checks that even the most negative value ends at
  // the minimum.
  for (const Case& c : {Case{96000, 30, 48}, Case{96000, 600, 512}, Case{48000, 10, 24},
                        Case{48000, 256, 256}, Case{48000, INT_MIN, 24}}) {
    AppConfig cfg = Config([&](AppConfig& x) {
      x.SampleRate = c.rate;
      x.BufferSize = c.typed;
    });
    ApplyAsioBufferEdit(cfg);
    EXPECT_EQ(cfg.BufferSize, c.stored) << c.rate << " " << c.typed;
  }

  struct Correction {
    int rate, buffer, remote;
    int buffer2, remote2;
    bool changed;
  };
  // The two sizes are limited separately: from 4096 each, the ASIO buffer ends at 512 and the
  // network buffer at 2048. Both share the minimum of the rate. The first row shows that sizes
  // within range may differ from each other. The result tells whether anything changed; the
  // unchanged row must give false, or a caller that stores on true would store again in every
  // frame.
  for (const Correction& c :
       {Correction{48000, 144, 48, 144, 48, false}, Correction{96000, 24, 24, 48, 48, true},
        Correction{48000, 4096, 4096, 512, 2048, true}, Correction{48000, 0, -5, 24, 24, true}}) {
    AppConfig cfg = Config([&](AppConfig& x) {
      x.SampleRate = c.rate;
      x.BufferSize = c.buffer;
      x.RemoteBufferSize = c.remote;
    });
    EXPECT_EQ(CorrectBuffers(cfg), c.changed);
    EXPECT_EQ(cfg.BufferSize, c.buffer2);
    EXPECT_EQ(cfg.RemoteBufferSize, c.remote2);
  }
}

TEST(ConfigPanelModel, FollowAndManualNetworkBuffer) {
  AppConfig cfg = Config([](AppConfig& x) {
    x.BufferSize = 256;
    x.RemoteBufferSize = 48;
  });
  EXPECT_FALSE(IsManualNetBuffer(cfg));
  EXPECT_TRUE(FollowAsioBuffer(cfg));
  EXPECT_EQ(cfg.RemoteBufferSize, 256);
  // The sizes are equal after the first call, so the second reports no change.
  EXPECT_FALSE(FollowAsioBuffer(cfg));
  // Just NET_BUFFER_MANUAL counts as manual; an unknown mode such as 7 or -1 is treated as not
  // manual.
  for (const int mode : {0, 2, -1, 7}) {
    cfg.NetBufferMode = mode;
    EXPECT_FALSE(IsManualNetBuffer(cfg)) << mode;
  }
  cfg.NetBufferMode = NET_BUFFER_MANUAL;
  EXPECT_TRUE(IsManualNetBuffer(cfg));

  PanelSession session;
  // 300 is none of the expected results, so an ordinary edit that wrongly restored the starting
  // value would be noticed.
  session.manualBufferEditStart = 300;
  for (const auto& [typed, stored] : {std::pair{5, 24}, {3000, 2048}, {1000, 1000}}) {
    cfg.RemoteBufferSize = typed;
    ApplyManualBufferEdit(cfg, session);
    EXPECT_EQ(cfg.RemoteBufferSize, stored);
  }
  EXPECT_FALSE(session.showDropDiagnostics);
}

// The code is not limited to the buffer range like a size: it flips the flag and puts
// manualBufferEditStart back. That starting value outlives the first toggle, as the second entry
// restores 96 again without setting it anew.
TEST(ConfigPanelModel, DiagnosticsCodeTogglesAndRestoresTheValueFromBeforeTheEdit) {
  PanelSession session;
  session.manualBufferEditStart = 96;
  AppConfig cfg;
  cfg.NetBufferMode = NET_BUFFER_MANUAL;
  cfg.RemoteBufferSize = DIAGNOSTICS_CODE;
  ApplyManualBufferEdit(cfg, session);
  EXPECT_TRUE(session.showDropDiagnostics);
  EXPECT_EQ(cfg.RemoteBufferSize, 96);
  cfg.RemoteBufferSize = DIAGNOSTICS_CODE;
  ApplyManualBufferEdit(cfg, session);
  EXPECT_FALSE(session.showDropDiagnostics);
  EXPECT_EQ(cfg.RemoteBufferSize, 96);
}

// A three-way merge: a field is carried into live when edited differs from begin, so a field the
// frame left alone keeps what live holds by then.
TEST(ConfigPanelModel, ApplyGuiEditsKeepsAManagersChangeToFieldsTheFrameLeft) {
  const AppConfig begin;
  AppConfig edited = begin;
  edited.TxEnable = !begin.TxEnable;  // the frame's only edit

  // A manager changed channels and, by a new rate, the buffer sizes meanwhile.
  AppConfig live = begin;
  live.InputChannels = 16;
  live.OutputChannels = 16;
  live.SampleRate = 96000;
  live.BufferSize = 96;
  live.RemoteBufferSize = 96;
  SetTextField(live.McastBase, "239.1.2.10");

  ASSERT_TRUE(ApplyGuiEdits(begin, edited, live));
  EXPECT_EQ(live.TxEnable, edited.TxEnable);
  EXPECT_EQ(live.InputChannels, 16);
  EXPECT_EQ(live.OutputChannels, 16);
  EXPECT_EQ(live.SampleRate, 96000);
  EXPECT_EQ(live.BufferSize, 96);
  EXPECT_EQ(live.RemoteBufferSize, 96);
  EXPECT_STREQ(live.McastBase, "239.1.2.10");

  // Each of the seven fields, edited alone, reaches the live configuration.
  const std::vector<std::function<void(AppConfig&)>> edits = {
      [](AppConfig& c) { c.InputChannels = 8; },     [](AppConfig& c) { c.OutputChannels = 8; },
      [](AppConfig& c) { c.BufferSize = 64; },       [](AppConfig& c) { c.RemoteBufferSize = 512; },
      [](AppConfig& c) { c.NetBufferMode = 1; },     [](AppConfig& c) { c.DarkMode = !c.DarkMode; },
      [](AppConfig& c) { c.TxEnable = !c.TxEnable; }};
  // All seven fields are compared after each edit, so one that is lost and one that spills into
  // another field both fail. A new entry needs a value other than the field's default, or it
  // proves nothing.
  for (const auto& edit : edits) {
    AppConfig one = begin;
    edit(one);
    AppConfig target = begin;
    ApplyGuiEdits(begin, one, target);
    EXPECT_EQ(target.InputChannels, one.InputChannels);
    EXPECT_EQ(target.OutputChannels, one.OutputChannels);
    EXPECT_EQ(target.BufferSize, one.BufferSize);
    EXPECT_EQ(target.RemoteBufferSize, one.RemoteBufferSize);
    EXPECT_EQ(target.NetBufferMode, one.NetBufferMode);
    EXPECT_EQ(target.DarkMode, one.DarkMode);
    EXPECT_EQ(target.TxEnable, one.TxEnable);
  }
  // Fields outside the seven never travel, even when the copy differs.
  AppConfig other = begin;
  other.SampleRate = 44100;
  AppConfig target = begin;
  ApplyGuiEdits(begin, other, target);
  EXPECT_EQ(target.SampleRate, begin.SampleRate);
}

// The adapter is looked up by its address. Without a match the address is still shown, also when
// the adapter list is empty.
TEST(ConfigPanelModel, InterfaceLine) {
  const std::vector<NetworkAdapter> adapters = {{"Ethernet", "192.168.1.20"}, {"Wi-Fi", "10.0.0.5"}};
  EXPECT_EQ(InterfaceLine("10.0.0.5", adapters), "Wi-Fi (10.0.0.5)");
  EXPECT_EQ(InterfaceLine("10.0.0.6", adapters), "Unknown Interface (10.0.0.6)");
  EXPECT_EQ(InterfaceLine("0.0.0.0", {}), "Unknown Interface (0.0.0.0)");
}

// Codes are matched whole and not bit by bit: 9 is "Inactive" although its lowest bit is set, as
// in the code 1 for "SAP Only". Rows keep the order of the inputs.
TEST(ConfigPanelModel, InputRowsByStatusCode) {
  const auto rows = MakeInputRows(
      {{"239.1.1.0", 3}, {"239.1.1.1", 1}, {"239.1.1.2", 2}, {"239.1.1.3", 0}, {"239.1.1.4", 9}});
  ASSERT_EQ(rows.size(), 5u);
  const std::pair<std::string, Tone> expected[] = {{"Active", Tone::Green},
                                                   {"SAP Only", Tone::Yellow},
                                                   {"RTP Only", Tone::Yellow},
                                                   {"Inactive", Tone::Red},
                                                   {"Inactive", Tone::Red}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].state, expected[i].first) << i;
    EXPECT_EQ(rows[i].tone, expected[i].second) << i;
  }
}

TEST(ConfigPanelModel, MulticastBaseIsParsedStrictly) {
  // The first part lands in the highest byte: 239, 1, 2, 10 gives EF 01 02 0A. Addresses outside
  // the multicast range are accepted too, as the next two checks show.
  EXPECT_EQ(ParseMulticastBase("239.1.2.10"), 0xEF01020Au);
  EXPECT_EQ(ParseMulticastBase("0.0.0.0"), 0u);
  EXPECT_EQ(ParseMulticastBase("255.255.255.255"), 0xFFFFFFFFu);
  // Lenient parsers such as inet_aton accept short forms like "1" and "239.1.2" or hexadecimal
  // parts. Here four plain decimal parts are required, with no sign, surrounding space or overlong
  // part.
  for (const char* text :
       {"", "239.1.2", "239.1.2.10.", "239.1.2.256", "239.1.2.10 ", " 239.1.2.10", "0x7f.1.2.3", "239..2.10",
        "239.1.2.0010", "1", "not an address", "239.1.2.-1", "+1.2.3.4"}) {
    EXPECT_FALSE(ParseMulticastBase(text)) << text;
  }
}

// One row stands for up to eight channels, rounded up: 9 gives 2 and 20 gives 3. Zero and negative
// counts give no rows, and 256 is the cap, which 2049 would exceed by one. Adding 7 before
// dividing would overflow for INT_MAX.
TEST(ConfigPanelModel, OutputRowCountWithoutOverflow) {
  const std::pair<int, int> cases[] = {{0, 0},      {-8, 0},     {1, 1},         {8, 1},
                                       {9, 2},      {20, 3},     {64, 8},        {128, 16},
                                       {2048, 256}, {2049, 256}, {INT_MAX, 256}, {INT_MIN, 0}};
  for (const auto& [channels, rows] : cases) EXPECT_EQ(OutputRowCount(channels), rows) << channels;
}

TEST(ConfigPanelModel, OutputRows) {
  AppConfig cfg = Config([](AppConfig& x) {
    x.OutputChannels = 20;
    SetTextField(x.McastBase, "239.1.2.10");
  });
  // The row id is the key into all three tables. Report 11 has a maximum of 96 and a level of 0,
  // so its row counts as drained; report 12 has a maximum of 0, which means a failed query and not
  // a drained buffer.
  const BufferStatusTable reports = {{11, {96, 0}}, {12, {0, 0}}};
  const std::set<int> requested = {11, 12};
  DropStatsTable drops;
  drops[10].dropped = true;
  drops[11].alarm = true;
  drops[11].lastDropTime = 98.0;
  drops[12].alarm = true;
  drops[12].lastDropTime = 90.0;
  // At time 100 the alarm of row 11 is 2 s old and shows red, while that of row 12 is 10 s old.
  // Row 10 was not requested, so it is inactive, yet its recorded drop still colours the dot.
  auto rows = MakeOutputRows(cfg, {reports, requested, drops}, 100.0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].address, "239.1.2.10");
  EXPECT_EQ(rows[0].id, 10);
  EXPECT_EQ(rows[0].state, OutputRow::State::Inactive);
  EXPECT_EQ(rows[0].dot, DropDot::Yellow);
  EXPECT_EQ(rows[1].address, "239.1.2.11");
  EXPECT_EQ(rows[1].state, OutputRow::State::Level);
  EXPECT_TRUE(rows[1].drained);
  EXPECT_EQ(rows[1].max, 96);
  EXPECT_EQ(rows[1].dot, DropDot::Red);
  EXPECT_EQ(rows[2].state, OutputRow::State::Failed);
  EXPECT_FALSE(rows[2].drained);
  EXPECT_EQ(rows[2].dot, DropDot::Yellow);  // its alarm is older than 5 s

  // Requested without a report: an empty cell.
  rows = MakeOutputRows(cfg, {{}, requested, {}}, 0.0);
  EXPECT_EQ(rows[1].state, OutputRow::State::Requested);

  // No base, or a text that is no address: rows without addresses.
  for (const char* base : {"", "garbage", "239.1.2"}) {
    // The row count comes from the channels alone, 64 / 8 = 8. With the id -1 a row matches no
    // entry, so the filled tables leave it inactive.
    cfg.OutputChannels = 64;
    SetTextField(cfg.McastBase, base);
    rows = MakeOutputRows(cfg, {reports, requested, drops}, 0.0);
    ASSERT_EQ(rows.size(), 8u) << base;
    for (const OutputRow& row : rows) {
      EXPECT_EQ(row.address, "-");
      EXPECT_EQ(row.id, -1);
      EXPECT_EQ(row.state, OutputRow::State::Inactive);
    }
  }
}

// The table has the larger of the two row counts and at least one row; when the third argument is
// false, the second count is ignored.
TEST(ConfigPanelModel, TableRowsHintAndPolling) {
  EXPECT_EQ(TableRows(0, 0, false), 1);
  EXPECT_EQ(TableRows(0, 8, false), 1);
  EXPECT_EQ(TableRows(2, 8, true), 8);
  EXPECT_EQ(TableRows(9, 3, true), 9);

  PanelSession session;
  AppConfig cfg = Config([](AppConfig& x) { SetTextField(x.McastBase, "239.1.2.10"); });
  DropStatsTable drops;
  // An entry that was merely seen is not enough for the hint: it takes a recorded drop,
  // diagnostics switched on and TxEnable, which is on by default.
  drops[3].seen = true;
  EXPECT_FALSE(ShowDropsHint(session, cfg, drops));
  drops[4].dropped = true;
  EXPECT_FALSE(ShowDropsHint(session, cfg, drops));  // diagnostics off
  session.showDropDiagnostics = true;
  EXPECT_TRUE(ShowDropsHint(session, cfg, drops));
  cfg.TxEnable = false;
  EXPECT_FALSE(ShowDropsHint(session, cfg, drops));

  cfg.TxEnable = true;
  session.lastBufferStatusRequest = 10.0;
  // More than one second must have passed: exactly 1.0 is not yet due. With TxEnable off, even ten
  // seconds do not make a request due.
  EXPECT_FALSE(BufferStatusDue(session, cfg, 11.0));
  EXPECT_TRUE(BufferStatusDue(session, cfg, 11.01));
  cfg.TxEnable = false;
  EXPECT_FALSE(BufferStatusDue(session, cfg, 20.0));
}

TEST(ConfigPanelModel, VersionText) {
  EXPECT_EQ(VersionText(""), "Version: dev build (not installed)");
  EXPECT_EQ(VersionText("1.4.2"), "Version 1.4.2");
}

}  // namespace
}  // namespace kemvo
