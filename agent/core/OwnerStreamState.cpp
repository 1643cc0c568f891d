/*
 * Decides what the stream owner is told and remembers what it reports back. The free functions
 * work from their arguments alone, while the tables object keeps buffer fill, active ids and drop
 * history behind one mutex that each of its methods takes on entry. Getters return copies, so a
 * caller reads a snapshot without holding the lock. The two resets run their callback under that
 * same non-recursive mutex, so a callback must not call back into the object.
 */
#include "OwnerStreamState.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "AppConfig.h"
#include "StreamAddress.h"

bool HasStreamOwner(const AppConfig& cfg) {
  return cfg.TxEnable && cfg.McastBase[0] != '\0' && std::strcmp(cfg.NetRole, "owned") == 0 &&
         cfg.Owner[0] != '\0';
}

int OwnerStreamId(const AppConfig& cfg) { return LastOctet(cfg.McastBase); }

int BufferTolerance(int remoteBufferSize) {
  // In 64 bits: the settings store takes any value, and 3 x R overflows an int above 715 827 882.
  const std::int64_t size = remoteBufferSize;
  // A size of 400 gives 399, 512 gives 384 and 1000 gives 750.
  return static_cast<int>(size < 512 ? size - 1 : (3 * size) / 4);
}

nlohmann::json BufferAdjustMessage(int remoteBufferSize) {
  return {{"bufferAdjust", {{"bufferSize", remoteBufferSize}, {"tol", BufferTolerance(remoteBufferSize)}}}};
}

void OwnerStreamTables::MergeBufferReports(const std::vector<BufferReport>& reports) {
  std::lock_guard lock(bufferMutex);
  for (const auto& report : reports) {
    // try_emplace leaves a known id untouched, so the merge below still sees the old pair: (100,
    // 20) followed by a report of (80, 10) becomes (100, 10).
    auto [entry, inserted] = bufferStatus.try_emplace(report.id, report.max, report.min);
    if (!inserted) {
      entry->second.first = std::max(entry->second.first, report.max);
      entry->second.second = std::min(entry->second.second, report.min);
    }
  }
}

void OwnerStreamTables::SetStreamActive(int id, bool active) {
  std::lock_guard lock(bufferMutex);
  if (active) {
    activeStreamIds.insert(id);
  } else {
    activeStreamIds.erase(id);
  }
}

void OwnerStreamTables::ClearBufferStatus(int id) {
  std::lock_guard lock(bufferMutex);
  bufferStatus.erase(id);
}

void OwnerStreamTables::RecordBufferDrop(int id, double now) {
  std::lock_guard lock(bufferMutex);
  StreamDropStats& stats = dropStats[id];
  // An ignored report does not move lastDropTime, so a steady burst still counts: after one at
  // 10.0 s, those at 10.2 and 10.4 are skipped and 10.6 is recorded.
  if (stats.seen && now - stats.lastDropTime < DROP_DEBOUNCE_SECONDS) return;
  stats.lastDropTime = now;
  if (!stats.seen) {
    // The first report of a stream is its starting point, not a drop.
    stats.seen = true;
    return;
  }
  stats.dropped = true;
  stats.dropTimes.push_back(now);
  // Pruning before the count keeps old drops out of the alarm. The alarm itself stays set until a
  // reset, even when the window empties.
  std::erase_if(stats.dropTimes, DropAgePredicate{now});
  if (stats.dropTimes.size() >= DROP_ALARM_COUNT) stats.alarm = true;
}

void OwnerStreamTables::ResetAll(const std::function<void()>& whileLocked) {
  std::lock_guard lock(bufferMutex);
  bufferStatus.clear();
  dropStats.clear();
  whileLocked();
}

void OwnerStreamTables::ResetReports(const std::function<void()>& whileLocked) {
  std::lock_guard lock(bufferMutex);
  bufferStatus.clear();
  // The entries survive with seen set, so the next report outside the debounce time counts as a
  // drop and not as a starting point.
  for (auto& [id, stats] : dropStats) {
    stats.dropped = false;
    stats.alarm = false;
    stats.dropTimes.clear();
  }
  whileLocked();
}

BufferStatusTable OwnerStreamTables::GetBufferStatus() const {
  std::lock_guard lock(bufferMutex);
  return bufferStatus;
}

std::set<int> OwnerStreamTables::GetActiveStreamIds() const {
  std::lock_guard lock(bufferMutex);
  return activeStreamIds;
}

DropStatsTable OwnerStreamTables::GetDropStats() const {
  std::lock_guard lock(bufferMutex);
  return dropStats;
}
