/*
 * Extends 16-bit sequence numbers to a 64-bit count by adding each packet's signed distance from
 * the newest one.
 */
#include "RtpSequence.h"

#include "RtpPacket.h"

namespace kemvo::peers {

std::optional<RtpSequence::Placed> RtpSequence::Place(std::uint16_t sequence) {
  if (newest < 0) {
    newest = sequence;
    newestSequence = sequence;
    return Placed{newest, true};
  }
  const std::int32_t distance = SequenceDistance(newestSequence, sequence);
  if (distance >= -RTP_MAX_MISORDER) {
    restartCandidate.reset();
    if (distance <= 0) return Placed{newest + distance, false};
    newest += distance;
    newestSequence = sequence;
    return Placed{newest, false};
  }
  // After 5000, a 500 is refused and 501 remembered; if 501 comes next, it begins a run at the
  // newest count plus one.
  if (restartCandidate != sequence) {
    restartCandidate = static_cast<std::uint16_t>(sequence + 1);
    return std::nullopt;
  }
  restartCandidate.reset();
  newest += 1;
  newestSequence = sequence;
  return Placed{newest, true};
}

}  // namespace kemvo::peers
