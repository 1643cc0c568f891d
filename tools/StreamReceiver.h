#pragma once
// The receiving half of the remote device peer: joins output groups
// base + k on port 5004, follows each stream's sequence numbers, checks every
// frame against the test signal, measures how long the signal took to come
// back, and writes what arrived to a WAV file (stream k as channels 8k..8k+7).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "RtpSequence.h"
#include "TestSignal.h"
#include "WavFile.h"

namespace kemvo::peers {

// Round-trip times in 10 us steps up to 2 s; longer ones land in the last step.
class LatencyHistogram {
 public:
  void Add(std::chrono::nanoseconds latency);
  std::uint64_t Count() const { return count; }
  // The time below which the given fraction of the samples lies, in microseconds.
  std::uint64_t PercentileMicroseconds(double fraction) const;

 private:
  static constexpr std::size_t BINS = 200000;
  std::vector<std::uint64_t> bins = std::vector<std::uint64_t>(BINS);
  std::uint64_t count = 0;
};

class StreamReceiver {
 public:
  using Clock = std::chrono::steady_clock;
  // When the signal index was sent; nothing when unknown.
  using SentAt = std::function<std::optional<Clock::time_point>(std::uint32_t signalIndex)>;

  struct StreamCounts {
    std::uint64_t packets = 0;
    // Sequence numbers that never came: lost on the way, or skipped by a sender
    // with nothing to send (the signal checks whether audio went missing).
    std::uint64_t lostPackets = 0;
    std::uint64_t outOfOrder = 0;  // packets behind a later one, put back in order
    std::uint64_t late = 0;        // packets that came after their place was given up
    std::uint64_t badPackets = 0;  // not RTP, another payload type or a length that is no whole frame
    SignalChecker::Counts signal;
  };

  struct Counts {
    std::vector<StreamCounts> streams;
    std::uint64_t latencyCount = 0;
    std::uint64_t latencyP50Us = 0;
    std::uint64_t latencyP99Us = 0;
    std::uint64_t wavFrames = 0;

    StreamCounts Total() const;
  };

  StreamReceiver(std::uint32_t address, std::uint32_t multicastBase, std::uint32_t streams,
                 std::uint32_t sampleRate, const std::string& wavPath, SentAt sentAt);
  ~StreamReceiver();
  StreamReceiver(const StreamReceiver&) = delete;
  StreamReceiver& operator=(const StreamReceiver&) = delete;

  const std::string& Error() const { return error; }

  // Receives until stop is set (checked at least every 100 ms), then writes out the WAV file.
  void Run(const std::atomic<bool>& stop);

  Counts Snapshot() const;

 private:
  // Packets wait here, by sequence number extended beyond 16 bits, until they
  // are next or the window is full (then the missing ones count as lost).
  static constexpr std::size_t REORDER_WINDOW = 8;

  struct Stream {
    StreamCounts counts;
    SignalChecker checker;
    RtpSequence sequence;
    std::int64_t nextSequence = 0;  // extended
    std::map<std::int64_t, std::vector<std::uint8_t>> waiting;
    std::deque<std::array<std::uint8_t, 24>> pending;  // frames not yet in the WAV file
  };

  void Packet(std::uint32_t group, const std::uint8_t* bytes, std::size_t length, Clock::time_point at);
  void Release(Stream& stream, bool all);
  void WriteWav(bool final);

  std::uint32_t multicastBase;
  std::vector<Stream> streams;
  SentAt sentAt;
  std::unique_ptr<WavWriter> wav;
  std::size_t maxPendingFrames;
  LatencyHistogram latency;
  int fd = -1;
  std::string error;
  mutable std::mutex mutex;
};

}  // namespace kemvo::peers
