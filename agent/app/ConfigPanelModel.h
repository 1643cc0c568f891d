#pragma once
// What the configuration panel shows and how its edits reach the live
// configuration, apart from the drawing: every rule here is reachable from a
// table test without a window.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AppConfig.h"
#include "NetworkAdapters.h"
#include "NetworkManager.h"
#include "OwnerStreamState.h"

namespace kemvo {

// Typed into the manual network-buffer field, it toggles the diagnostics mode
// instead of being taken as a buffer size.
inline constexpr int DIAGNOSTICS_CODE = 52097;
inline constexpr int MAX_ASIO_BUFFER = 512;
inline constexpr int MAX_NETWORK_BUFFER = 2048;
inline constexpr int NET_BUFFER_FOLLOW = 0;
inline constexpr int NET_BUFFER_MANUAL = 1;
// One row per possible output stream id: a larger channel count is shown as that many rows.
inline constexpr int MAX_OUTPUT_ROWS = MAX_STREAM_ID + 1;
inline constexpr int CHANNELS_PER_STREAM = 8;
inline constexpr double BUFFER_STATUS_INTERVAL = 1.0;
inline constexpr double ALARM_RECENT_SECONDS = 5.0;

// What the panel reads and asks of the agent: the network manager's getters and
// stream-panel actions, and the two system queries it names things by.
class PanelServices {
 public:
  virtual ~PanelServices() = default;
  virtual AppConfig GetConfig() const = 0;
  // Runs callback on the live configuration under its lock (NetworkManager::UpdateConfig).
  virtual void UpdateConfig(const std::function<bool(AppConfig&)>& callback) = 0;
  virtual bool HasActiveConnection() const = 0;
  virtual int GetMaxChannels() const = 0;
  virtual std::string GetInterfaceIp() const = 0;
  virtual std::vector<InputStreamStatus> GetInputStreamStates() const = 0;
  virtual BufferStatusTable GetBufferStatus() const = 0;
  virtual std::set<int> GetActiveStreamIds() const = 0;
  virtual DropStatsTable GetDropStats() const = 0;
  virtual void RequestBufferStatus() = 0;
  virtual void SendBufferReset() = 0;
  virtual void SendBufferStatusReset() = 0;
  virtual void RecordBufferDrop(int id, double now) = 0;
  virtual void ClearBufferStatus(int id) = 0;
  virtual std::vector<NetworkAdapter> EnumerateAdapters() const = 0;
  // Asked once per process; the panel keeps the answer.
  virtual std::string GetInstalledVersion() const = 0;
};

// The services of the running agent: its network manager and the system's queries.
class AgentPanelServices final : public PanelServices {
 public:
  explicit AgentPanelServices(NetworkManager& manager) : manager(manager) {}
  AppConfig GetConfig() const override { return manager.GetConfig(); }
  void UpdateConfig(const std::function<bool(AppConfig&)>& callback) override {
    manager.UpdateConfig(callback);
  }
  bool HasActiveConnection() const override { return manager.HasActiveConnection(); }
  int GetMaxChannels() const override { return manager.GetMaxChannels(); }
  std::string GetInterfaceIp() const override { return manager.GetInterfaceIp(); }
  std::vector<InputStreamStatus> GetInputStreamStates() const override {
    return manager.GetInputStreamStates();
  }
  BufferStatusTable GetBufferStatus() const override { return manager.GetBufferStatus(); }
  std::set<int> GetActiveStreamIds() const override { return manager.GetActiveStreamIds(); }
  DropStatsTable GetDropStats() const override { return manager.GetDropStats(); }
  void RequestBufferStatus() override { manager.RequestBufferStatus(); }
  void SendBufferReset() override { manager.SendBufferReset(); }
  void SendBufferStatusReset() override { manager.SendBufferStatusReset(); }
  void RecordBufferDrop(int id, double now) override { manager.RecordBufferDrop(id, now); }
  void ClearBufferStatus(int id) override { manager.ClearBufferStatus(id); }
  std::vector<NetworkAdapter> EnumerateAdapters() const override { return kemvo::EnumerateAdapters(); }
  std::string GetInstalledVersion() const override;

 private:
  NetworkManager& manager;
};

// An integer field's reports of its text. While the field is active, the
// library hands its text back in every frame in which it differs from the
// value (after a correction, or after the diagnostics code restored it); only
// a report that differs from the previous frame's is an edit.
class TypedValue {
 public:
  // The frame's report (whether the field reported, and its value); true for an edit.
  bool IsEdit(bool reported, int value);

 private:
  std::optional<int> lastReport;
};

// What the panel keeps between frames.
struct PanelSession {
  bool showDropDiagnostics = false;  // never stored: off again after a restart
  double lastBufferStatusRequest = 0.0;
  // The manual network-buffer field's value when its editing began.
  int manualBufferEditStart = 0;
  TypedValue asioBufferTyped;
  TypedValue manualBufferTyped;
  std::optional<std::string> installedVersion;  // asked on the first frame
};

enum class Tone { Plain, Green, Yellow, Red };

struct StatusLine {
  std::string text;
  Tone dot;
};

// "Manager (owner)", "Free" or "Offline".
StatusLine MakeStatusLine(const AppConfig& cfg, bool connected);
bool IsOwned(const AppConfig& cfg);

// 48 at 96000 Hz, else 24.
int MinBuffer(const AppConfig& cfg);
// The channel counts offered: 8, 16, 32 and 64 up to the manager's maximum.
std::vector<int> ChannelChoices(int maxChannels);
// The mode the network buffer works in; any stored value but manual follows.
bool IsManualNetBuffer(const AppConfig& cfg);

// The ASIO buffer field changed: within [MinBuffer, 512].
void ApplyAsioBufferEdit(AppConfig& cfg);
// The manual network-buffer field changed to its current value. The
// diagnostics code toggles the diagnostics mode and restores the value the
// field held when its editing began; any other value is held within
// [MinBuffer, 2048].
void ApplyManualBufferEdit(AppConfig& cfg, PanelSession& session);
// Follow mode: the network buffer takes the ASIO buffer. True when it changed.
bool FollowAsioBuffer(AppConfig& cfg);
// Out-of-range values, from the settings or a manager, brought into range.
// True when one changed.
bool CorrectBuffers(AppConfig& cfg);

// Copies the panel's seven fields that this frame changed (edited differs from
// begin) into live: a manager's change to any other of them since the frame
// began is kept.
bool ApplyGuiEdits(const AppConfig& begin, const AppConfig& edited, AppConfig& live);

// "name (ip)" of the first adapter with that address, else "Unknown Interface (ip)".
std::string InterfaceLine(const std::string& ip, const std::vector<NetworkAdapter>& adapters);

struct InputRow {
  std::string address;
  const char* state;
  Tone tone;
};
std::vector<InputRow> MakeInputRows(const std::vector<InputStreamStatus>& streams);

// A dotted-quad IPv4 address in host order; nothing for any other text.
std::optional<std::uint32_t> ParseMulticastBase(const char* text);
// One row per started group of eight output channels, at most MAX_OUTPUT_ROWS.
int OutputRowCount(std::int32_t outputChannels);

enum class DropDot { Absent, Yellow, Red };

struct OutputRow {
  std::string address;  // "-" without a base
  int id = -1;          // -1 without a base
  enum class State { Inactive, Requested, Level, Failed } state = State::Inactive;
  int max = 0;
  int min = 0;
  // The owner reports a drained buffer: record a drop and clear the report.
  bool drained = false;
  DropDot dot = DropDot::Absent;
};

struct OutputTables {
  const BufferStatusTable& reports;
  const std::set<int>& requested;
  const DropStatsTable& drops;
};
std::vector<OutputRow> MakeOutputRows(const AppConfig& cfg, const OutputTables& tables, double now);

// Rows the stream tables make room for: at least one.
int TableRows(std::size_t inputRows, int outputRows, bool txEnable);

bool ShowDropsHint(const PanelSession& session, const AppConfig& cfg, const DropStatsTable& drops);
// Buffer status is asked about once a second while transmitting.
bool BufferStatusDue(const PanelSession& session, const AppConfig& cfg, double now);

std::string VersionText(const std::string& installedVersion);

}  // namespace kemvo
