/*
 * Decides what the configuration panel shows and how its edits are checked and merged, without
 * drawing anything. The functions work on the values handed to them, so a frame can read a
 * configuration copy, correct its buffer sizes, turn service tables into rows and finally merge
 * the edits into the live configuration. State between frames lives in PanelSession and its
 * TypedValue members. Buffer limits depend on the sample rate, so they are worked out from the
 * configuration on each use.
 */
#include "ConfigPanelModel.h"

#include <algorithm>
#include <cstring>

#include "InstalledVersion.h"

namespace kemvo {

std::string AgentPanelServices::GetInstalledVersion() const { return kemvo::GetInstalledVersion(); }

bool IsOwned(const AppConfig& cfg) { return std::strcmp(cfg.NetRole, "owned") == 0; }

StatusLine MakeStatusLine(const AppConfig& cfg, bool connected) {
  // An owned configuration without an owner address is not shown as owned; it falls through to the
  // connection state.
  if (IsOwned(cfg) && cfg.Owner[0] != '\0') {
    return {std::string(cfg.ManagerName) + " (" + cfg.Owner + ")", Tone::Green};
  }
  if (connected) return {"Free", Tone::Yellow};
  return {"Offline", Tone::Red};
}

// Both values are half a millisecond of samples: 48 / 96000 and 24 / 48000. Other rates also get
// 24.
int MinBuffer(const AppConfig& cfg) { return cfg.SampleRate == 96000 ? 48 : 24; }

std::vector<int> ChannelChoices(int maxChannels) {
  std::vector<int> choices;
  for (const int count : {8, 16, 32, 64}) {
    // A maximum of 40 offers 8, 16 and 32; one below 8 offers nothing.
    if (count <= maxChannels) choices.push_back(count);
  }
  return choices;
}

bool IsManualNetBuffer(const AppConfig& cfg) { return cfg.NetBufferMode == NET_BUFFER_MANUAL; }

bool TypedValue::IsEdit(bool reported, int value) {
  // Typing 600 into the ASIO field is an edit and gets clamped to 512. The library then reports
  // 600 again, which equals lastReport and is ignored. A frame without a report empties
  // lastReport, so the same number typed later counts as an edit again.
  const bool edit = reported && lastReport != value;
  lastReport = reported ? std::optional<int>(value) : std::nullopt;
  return edit;
}

void ApplyAsioBufferEdit(AppConfig& cfg) {
  cfg.BufferSize = std::clamp(cfg.BufferSize, MinBuffer(cfg), MAX_ASIO_BUFFER);
}

void ApplyManualBufferEdit(AppConfig& cfg, PanelSession& session) {
  // Must be tested before the clamp, which would turn the code into MAX_NETWORK_BUFFER and so hide
  // it.
  if (cfg.RemoteBufferSize == DIAGNOSTICS_CODE) {
    session.showDropDiagnostics = !session.showDropDiagnostics;
    // The digits typed on the way to the code were sizes of their own; none of them stays.
    cfg.RemoteBufferSize = session.manualBufferEditStart;
    return;
  }
  cfg.RemoteBufferSize = std::clamp(cfg.RemoteBufferSize, MinBuffer(cfg), MAX_NETWORK_BUFFER);
}

bool FollowAsioBuffer(AppConfig& cfg) {
  if (cfg.RemoteBufferSize == cfg.BufferSize) return false;
  cfg.RemoteBufferSize = cfg.BufferSize;
  return true;
}

bool CorrectBuffers(AppConfig& cfg) {
  const AppConfig before = cfg;
  const int minBuffer = MinBuffer(cfg);
  // The minimum moves with the sample rate: a size of 32 is valid at 48000 Hz but becomes 48 once
  // the rate is 96000 Hz.
  cfg.BufferSize = std::clamp(cfg.BufferSize, minBuffer, MAX_ASIO_BUFFER);
  cfg.RemoteBufferSize = std::clamp(cfg.RemoteBufferSize, minBuffer, MAX_NETWORK_BUFFER);
  return cfg.BufferSize != before.BufferSize || cfg.RemoteBufferSize != before.RemoteBufferSize;
}

namespace {

template <typename Field>
void CopyIfEdited(Field AppConfig::*field, const AppConfig& begin, const AppConfig& edited, AppConfig& live) {
  // If a field was 128 at the start and live is now 64, an edit to 256 makes live 256; without an
  // edit both copies hold 128 and live keeps its 64.
  if (edited.*field != begin.*field) live.*field = edited.*field;
}

}  // namespace

bool ApplyGuiEdits(const AppConfig& begin, const AppConfig& edited, AppConfig& live) {
  CopyIfEdited(&AppConfig::InputChannels, begin, edited, live);
  CopyIfEdited(&AppConfig::OutputChannels, begin, edited, live);
  CopyIfEdited(&AppConfig::TxEnable, begin, edited, live);
  CopyIfEdited(&AppConfig::BufferSize, begin, edited, live);
  CopyIfEdited(&AppConfig::RemoteBufferSize, begin, edited, live);
  CopyIfEdited(&AppConfig::NetBufferMode, begin, edited, live);
  CopyIfEdited(&AppConfig::DarkMode, begin, edited, live);
  return true;
}

std::string InterfaceLine(const std::string& ip, const std::vector<NetworkAdapter>& adapters) {
  const auto match = std::find_if(adapters.begin(), adapters.end(),
                                  [&](const NetworkAdapter& adapter) { return adapter.ip == ip; });
  const std::string name = match == adapters.end() ? "Unknown Interface" : match->name;
  return name + " (" + ip + ")";
}

std::vector<InputRow> MakeInputRows(const std::vector<InputStreamStatus>& streams) {
  std::vector<InputRow> rows;
  rows.reserve(streams.size());
  for (const InputStreamStatus& stream : streams) {
    switch (stream.status) {
      case STREAM_STATUS_ACTIVE:
        rows.push_back({stream.address, "Active", Tone::Green});
        break;
      case STREAM_STATUS_SAP_ONLY:
        rows.push_back({stream.address, "SAP Only", Tone::Yellow});
        break;
      case STREAM_STATUS_RTP_ONLY:
        rows.push_back({stream.address, "RTP Only", Tone::Yellow});
        break;
      // A status value without a case of its own is shown as inactive.
      default:
        rows.push_back({stream.address, "Inactive", Tone::Red});
        break;
    }
  }
  return rows;
}

std::optional<std::uint32_t> ParseMulticastBase(const char* text) {
  std::uint32_t value = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *p++ != '.') return std::nullopt;
    int octet = 0;
    int digits = 0;
    // Stops after four digits, which is enough to reject the part and keeps octet at 9999 or less,
    // so a long run of digits cannot overflow it.
    while (*p >= '0' && *p <= '9' && digits < 4) {
      octet = octet * 10 + (*p++ - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || octet > 255) return std::nullopt;
    value = (value << 8) | static_cast<std::uint32_t>(octet);
  }
  // Text after the fourth part, even a space, makes the whole address invalid.
  if (*p != '\0') return std::nullopt;
  return value;
}

int OutputRowCount(std::int32_t outputChannels) {
  if (outputChannels <= 0) return 0;
  // Rounds up: 20 channels give (20 + 7) / 8 = 3 rows. The sum is done in 64 bits because adding 7
  // to a count near the 32-bit maximum would overflow.
  const std::int64_t rows =
      (static_cast<std::int64_t>(outputChannels) + CHANNELS_PER_STREAM - 1) / CHANNELS_PER_STREAM;
  return static_cast<int>(std::min<std::int64_t>(rows, MAX_OUTPUT_ROWS));
}

namespace {

std::string DottedAddress(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

DropDot DotFor(const DropStatsTable& drops, int id, double now) {
  const auto entry = drops.find(id);
  if (entry == drops.end() || !(entry->second.dropped || entry->second.alarm)) return DropDot::Absent;
  // An alarm whose last drop was at 96 is red at time 100, four seconds later, and yellow at 102.
  // A drop without an alarm is yellow from the start.
  const bool recentAlarm = entry->second.alarm && now - entry->second.lastDropTime <= ALARM_RECENT_SECONDS;
  return recentAlarm ? DropDot::Red : DropDot::Yellow;
}

OutputRow RowFor(std::uint32_t address, const OutputTables& tables, double now) {
  OutputRow row;
  row.address = DottedAddress(address);
  row.id = static_cast<int>(address & 0xFF);
  row.dot = DotFor(tables.drops, row.id, now);
  // The order of the tests sets the state: an id that was not requested stays Inactive even if a
  // report for it exists, and a requested id without a report is Requested.
  if (tables.requested.count(row.id) == 0) return row;
  const auto report = tables.reports.find(row.id);
  if (report == tables.reports.end()) {
    row.state = OutputRow::State::Requested;
    return row;
  }
  row.max = report->second.first;
  row.min = report->second.second;
  // A report of 120 / 0 is a drained buffer, whereas 0 / 0 counts as Failed and records no drop.
  row.drained = row.min == 0 && row.max != 0;
  row.state = row.max == 0 ? OutputRow::State::Failed : OutputRow::State::Level;
  return row;
}

}  // namespace

std::vector<OutputRow> MakeOutputRows(const AppConfig& cfg, const OutputTables& tables, double now) {
  const int count = OutputRowCount(cfg.OutputChannels);
  const std::optional<std::uint32_t> base = ParseMulticastBase(cfg.McastBase);
  std::vector<OutputRow> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (!base) {
      // Without a usable base the rows are still made, so the table keeps its size; their id and
      // state stay at the defaults.
      rows.push_back({"-"});
      continue;
    }
    rows.push_back(RowFor(*base + static_cast<std::uint32_t>(i), tables, now));
  }
  return rows;
}

int TableRows(std::size_t inputRows, int outputRows, bool txEnable) {
  // Limited before the cast, so the count fits an int. Two inputs and five outputs give 5 rows
  // while transmitting and 2 otherwise.
  int rows = static_cast<int>(std::min<std::size_t>(inputRows, MAX_OUTPUT_ROWS));
  if (txEnable) rows = std::max(rows, outputRows);
  return std::max(rows, 1);
}

bool ShowDropsHint(const PanelSession& session, const AppConfig& cfg, const DropStatsTable& drops) {
  if (!session.showDropDiagnostics || !cfg.TxEnable || cfg.McastBase[0] == '\0') return false;
  return std::any_of(drops.begin(), drops.end(),
                     [](const auto& entry) { return entry.second.dropped || entry.second.alarm; });
}

bool BufferStatusDue(const PanelSession& session, const AppConfig& cfg, double now) {
  return cfg.TxEnable && now - session.lastBufferStatusRequest > BUFFER_STATUS_INTERVAL;
}

std::string VersionText(const std::string& installedVersion) {
  return installedVersion.empty() ? "Version: dev build (not installed)" : "Version " + installedVersion;
}

}  // namespace kemvo
