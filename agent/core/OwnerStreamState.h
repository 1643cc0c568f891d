#pragma once
// What the owning manager reports about the agent's output streams: buffer fill
// per stream, the streams it activated, and the drop statistics the window keeps.

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

struct AppConfig;

inline constexpr double DROP_DEBOUNCE_SECONDS = 0.5;
inline constexpr double DROP_WINDOW_SECONDS = 5.0;
// More than 4 drops within the window raise the alarm.
inline constexpr std::size_t DROP_ALARM_COUNT = 5;

// Output stream ids are the last octet of a group address.
inline constexpr int MIN_STREAM_ID = 0;
inline constexpr int MAX_STREAM_ID = 255;

struct StreamDropStats {
  bool seen = false;
  bool dropped = false;
  bool alarm = false;
  std::vector<double> dropTimes;
  double lastDropTime = 0.0;
};

// True for drop times that left the window.
struct DropAgePredicate {
  double now;
  bool operator()(double t) const { return now - t > DROP_WINDOW_SECONDS; }
};

using BufferStatusTable = std::map<int, std::pair<int, int>>;  // id -> (max, min)
using DropStatsTable = std::map<int, StreamDropStats>;

// An owner reports: TxEnable on, a multicast base, role "owned" and an Owner.
bool HasStreamOwner(const AppConfig& cfg);

// The id of the owner's streams in the owner messages: LastOctet of McastBase.
int OwnerStreamId(const AppConfig& cfg);

// The tolerance sent with the network buffer size R.
int BufferTolerance(int remoteBufferSize);

// {"bufferAdjust":{"bufferSize":R,"tol":T}}
nlohmann::json BufferAdjustMessage(int remoteBufferSize);

// The three tables under the buffer lock. Operations that send to the owner
// while the lock is held get a callback that runs before the lock is released.
class OwnerStreamTables {
 public:
  struct BufferReport {
    int id;
    int max;
    int min;
  };

  // Merges reports: a new id takes (max, min), a known one keeps the larger max and the smaller min.
  void MergeBufferReports(const std::vector<BufferReport>& reports);
  void SetStreamActive(int id, bool active);
  void ClearBufferStatus(int id);
  void RecordBufferDrop(int id, double now);

  // Empties the reports and the drop statistics ("Reset").
  void ResetAll(const std::function<void()>& whileLocked);
  // Empties the reports and clears the drop flags, keeping seen and lastDropTime ("Clear").
  void ResetReports(const std::function<void()>& whileLocked);

  BufferStatusTable GetBufferStatus() const;
  std::set<int> GetActiveStreamIds() const;
  DropStatsTable GetDropStats() const;

 private:
  mutable std::mutex bufferMutex;  // the buffer lock
  std::set<int> activeStreamIds;
  DropStatsTable dropStats;
  BufferStatusTable bufferStatus;
};
