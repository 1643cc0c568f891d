#pragma once
// When the device peer's packets and SAP announcements fall due. A sender that
// wakes late owes every packet since; the announcements that fell due
// meanwhile go out among those packets in the order they fell due, so a
// sender that stays behind on a busy machine still announces its streams to
// receivers that forgot them (a host that opens its device empties its table).

#include <chrono>
#include <cstdint>

namespace kemvo::peers {

class SendSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Step { Packet, Announcement, Sleep };

  // Packets fall due every packetTime from start, announcements every
  // sapInterval (above zero) from start + sapInterval.
  SendSchedule(Clock::time_point start, Clock::duration packetTime, Clock::duration sapInterval,
               std::uint64_t totalPackets);

  // Takes the earliest step that fell due by now off the schedule; Sleep when
  // none has.
  Step Next(Clock::time_point now);

  // When the next step falls due.
  Clock::time_point NextDue() const;

  // Packets taken so far; the last Packet step was the one before this.
  std::uint64_t PacketsTaken() const { return packet; }
  bool Done() const { return packet >= totalPackets; }

 private:
  Clock::time_point PacketDue() const { return start + packet * packetTime; }

  Clock::time_point start;
  Clock::duration packetTime;
  Clock::duration sapInterval;
  std::uint64_t totalPackets;
  std::uint64_t packet = 0;
  Clock::time_point nextAnnouncement;
};

}  // namespace kemvo::peers
