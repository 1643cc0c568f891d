#pragma once
// One RTP stream's sequence numbers as a count that does not wrap, for a
// receiver that puts packets back in order. A sender that starts again
// (RFC 3550, A.1) is taken as such: a packet far behind the newest one,
// followed by its successor, begins a new run above everything before it, so
// audio held from the old run is never played after audio of the new one.

#include <cstdint>
#include <optional>

namespace kemvo::peers {

// How far behind the newest packet a packet may still come and be placed.
inline constexpr std::int32_t RTP_MAX_MISORDER = 100;

class RtpSequence {
 public:
  struct Placed {
    std::int64_t extended;  // grows with the sequence number across wraps and runs
    bool beginsRun;         // the first packet, or the sender started again
  };

  // Nothing for a packet far behind the newest one that does not (yet) prove
  // a new run: it came too late to be placed.
  std::optional<Placed> Place(std::uint16_t sequence);

  // The highest extended number placed so far; -1 before the first packet.
  std::int64_t Newest() const { return newest; }

 private:
  std::int64_t newest = -1;
  std::uint16_t newestSequence = 0;               // the sender's own number of the newest packet
  std::optional<std::uint16_t> restartCandidate;  // the successor of the last packet far behind
};

}  // namespace kemvo::peers
