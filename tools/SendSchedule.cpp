/*
 * Merges the due times of packets and announcements into one sequence, handed out a step at a
 * time.
 */
#include "SendSchedule.h"

namespace kemvo::peers {

SendSchedule::SendSchedule(Clock::time_point start_, Clock::duration packetTime_,
                           Clock::duration sapInterval_, std::uint64_t totalPackets_)
    : start(start_),
      packetTime(packetTime_),
      sapInterval(sapInterval_),
      totalPackets(totalPackets_),
      nextAnnouncement(start_ + sapInterval_) {}

SendSchedule::Step SendSchedule::Next(Clock::time_point now) {
  const bool packetOwed = !Done() && PacketDue() <= now;
  const bool announcementOwed = nextAnnouncement <= now;
  // On a tie the packet goes first.
  if (announcementOwed && (!packetOwed || nextAnnouncement < PacketDue())) {
    // Counting on from the due time, not from now, keeps announcements missed during a delay owed.
    nextAnnouncement += sapInterval;
    return Step::Announcement;
  }
  if (packetOwed) {
    ++packet;
    return Step::Packet;
  }
  return Step::Sleep;
}

SendSchedule::Clock::time_point SendSchedule::NextDue() const {
  // Once the packets are done, announcements alone set the next due time.
  if (Done() || nextAnnouncement < PacketDue()) return nextAnnouncement;
  return PacketDue();
}

}  // namespace kemvo::peers
