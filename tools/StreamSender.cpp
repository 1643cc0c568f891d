/*
 * Sends the test signal as multicast RTP from one UDP socket and can tell when a sample was due to
 * leave. Run takes its steps from a SendSchedule: SendTick builds a packet per stream for one
 * packet index, Announce sends the SAP packets, and SleepUntil waits. Sequence number, timestamp
 * and audio derive from that index, so a dropped packet leaves a gap and shifts nothing after it.
 * The counters and the start time are atomic, so Snapshot and SentAt can be called while Run works
 * on another thread.
 */
#include "StreamSender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "RtpPacket.h"
#include "SapAnnouncement.h"
#include "SendSchedule.h"
#include "TestSignal.h"

namespace kemvo::peers {

namespace {

constexpr std::uint16_t MESSAGE_ID_BASE = 0x4B00;

// The deadline is absolute, so a wait broken by a signal resumes without growing longer. A time of
// 2.5 s splits into tv_sec 2 and tv_nsec 500000000, as tv_nsec must stay below one second.
void SleepUntil(StreamSender::Clock::time_point at) {
  const auto since = at.time_since_epoch();
  timespec when{};
  when.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  when.tv_nsec =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since % std::chrono::seconds(1)).count();
  // steady_clock is CLOCK_MONOTONIC on Linux.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
  }
}

}  // namespace

// At 48000 Hz a packet holds 48000 / 2000 = 24 samples per channel. The seed's lowest bit is set
// because xorshift never leaves a state of zero.
StreamSender::StreamSender(const DevicePeerOptions& options_)
    : options(options_), samplesPerPacket(options_.sampleRate / 2000), random(options_.seed | 1) {
  for (std::uint32_t k = 0; k < options.streams; ++k) {
    streams.push_back(Stream{options.multicastBase + PEER_RX_GROUP_OFFSET + k, {}});
  }
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  in_addr local{htonl(options.address)};
  sockaddr_in bindTo{};
  bindTo.sin_family = AF_INET;
  bindTo.sin_addr = local;
  const unsigned char ttl = 1;
  const unsigned char loop = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&bindTo), sizeof(bindTo)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof(local)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
    // The object is still constructed, so the caller has to look at Error before Run.
    error = std::string("sending socket on ") + DottedAddress(options.address) + ": " + std::strerror(errno);
  }
}

StreamSender::~StreamSender() {
  if (fd >= 0) ::close(fd);
}

void StreamSender::Run(const std::atomic<bool>& stop) {
  // Rounds to the nearest packet: 1.5 s gives 3000. Zero or less runs until stop is set.
  const std::uint64_t totalPackets =
      options.seconds > 0 ? static_cast<std::uint64_t>(options.seconds * 2000.0 + 0.5) : UINT64_MAX;
  const auto sapInterval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.sapIntervalSeconds));
  Announce(false);
  // The first announcement reaches the receivers before the first packet.
  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(50);
  // Has to be stored before packetsScheduled leaves zero, since SentAt takes a non-zero count as
  // the sign that the start is known.
  startNanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  // Late wake-ups send the packets that fell due, so the stream keeps its rate.
  SendSchedule schedule(start, PACKET_TIME, sapInterval, totalPackets);
  while (!stop && !schedule.Done()) {
    switch (schedule.Next(Clock::now())) {
      case SendSchedule::Step::Packet:
        SendTick(schedule.PacketsTaken() - 1);
        // Counts ticks, dropped and held packets included, because SentAt works from places in the
        // schedule.
        packetsScheduled = schedule.PacketsTaken();
        break;
      case SendSchedule::Step::Announcement:
        Announce(false);
        break;
      case SendSchedule::Step::Sleep:
        SleepUntil(schedule.NextDue());
        break;
    }
  }
  // A packet still held after the last tick has no successor to follow, so it goes out here.
  for (Stream& stream : streams) {
    if (!stream.held.empty() && SendTo(stream.group, PEER_RTP_PORT, stream.held)) ++packetsSent;
    stream.held.clear();
  }
  Announce(true);
}

void StreamSender::SendTick(std::uint64_t packetIndex) {
  const std::uint32_t firstIndex = static_cast<std::uint32_t>(packetIndex * samplesPerPacket);
  const std::size_t payloadBytes = PEER_CHANNELS_PER_STREAM * samplesPerPacket * L24_BYTES;
  for (std::uint32_t k = 0; k < streams.size(); ++k) {
    Stream& stream = streams[k];
    std::vector<std::uint8_t> packet(RTP_HEADER_SIZE + payloadBytes);
    RtpHeader header;
    header.payloadType = PEER_PAYLOAD_TYPE;
    header.sequence = static_cast<std::uint16_t>(options.firstSequence + packetIndex);
    header.timestamp = PEER_FIRST_TIMESTAMP + firstIndex;
    header.ssrc = options.ssrc + k;
    const RtpFixedHeader wire = ToWire(header);
    std::memcpy(packet.data(), &wire, sizeof(wire));
    WriteSignalL24(k * PEER_CHANNELS_PER_STREAM, PEER_CHANNELS_PER_STREAM, firstIndex, samplesPerPacket,
                   std::span(packet).subspan(RTP_HEADER_SIZE));
    if (Chance() < options.dropPercent) {
      ++packetsDropped;
      continue;
    }
    // A stream holds one packet at a time: with 5 held, 6 goes out and then 5. If 6 is dropped, 5
    // stays held until 7 has gone.
    if (stream.held.empty() && Chance() < options.reorderPercent) {
      stream.held = std::move(packet);
      ++packetsReordered;
      continue;
    }
    if (SendTo(stream.group, PEER_RTP_PORT, packet)) ++packetsSent;
    if (!stream.held.empty() && SendTo(stream.group, PEER_RTP_PORT, stream.held)) ++packetsSent;
    stream.held.clear();
  }
}

void StreamSender::Announce(bool deletion) {
  for (std::uint32_t k = 0; k < streams.size(); ++k) {
    AnnouncedStream stream;
    stream.sessionName = options.name + " " + std::to_string(k + 1);
    stream.origin = options.address;
    stream.group = streams[k].group;
    // Stays the same for stream k from announcement to deletion, so that listeners can match the
    // two.
    stream.messageIdHash = static_cast<std::uint16_t>(MESSAGE_ID_BASE + k);
    stream.sampleRate = static_cast<int>(options.sampleRate);
    if (SendTo(0xEFFFFFFF, SAP_PORT, SapPacket(stream, deletion))) ++sapSent;
  }
}

// True only when the socket took the whole datagram. A failed send is not retried and just stays
// out of the counts.
bool StreamSender::SendTo(std::uint32_t group, std::uint16_t port, const std::vector<std::uint8_t>& packet) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(group);
  return ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(packet.size());
}

// The state is never zero, so the result lies above 0 and below 100: a setting of 0 percent never
// fires and 100 always does.
double StreamSender::Chance() {
  // xorshift32: a fixed seed gives the same drops in every run.
  random ^= random << 13;
  random ^= random >> 17;
  random ^= random << 5;
  return random * (100.0 / 4294967296.0);
}

StreamSender::Counts StreamSender::Snapshot() const {
  return Counts{packetsSent, packetsDropped, packetsReordered, sapSent};
}

std::optional<StreamSender::Clock::time_point> StreamSender::SentAt(std::uint32_t signalIndex) const {
  const std::uint64_t scheduled = packetsScheduled;
  if (scheduled == 0) return std::nullopt;
  const std::uint64_t lastSample = scheduled * samplesPerPacket - 1;
  // Steps back from the newest scheduled sample to the latest one with this index. With 24 samples
  // per packet and 2 packets, lastSample is 47: index 30 gives back 17, so packet 1, due 0.5 ms
  // after the start. Index 50 gives back 1048573, which is more than 47, so no packet has carried
  // it yet.
  const std::uint64_t back = (lastSample - signalIndex) & (SIGNAL_PERIOD - 1);
  if (back > lastSample) return std::nullopt;
  const std::uint64_t packet = (lastSample - back) / samplesPerPacket;
  return Clock::time_point(std::chrono::nanoseconds(startNanoseconds.load())) + packet * PACKET_TIME;
}

}  // namespace kemvo::peers
