/*
 * Receives several multicast streams on one socket, restores the order of their packets, checks
 * their signal and can write them side by side into one WAV file. Run takes datagrams in batches;
 * each is sorted into its stream's waiting packets, released in sequence to the checker and to the
 * pending frames, and those are joined into WAV rows. Run holds the mutex while it works on a
 * batch and Snapshot takes the same one, so counts can be read while Run is going.
 */
#include "StreamReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "RtpPacket.h"
#include "SapAnnouncement.h"
#include "StreamSender.h"

namespace kemvo::peers {

namespace {

constexpr std::size_t FRAME_BYTES = PEER_CHANNELS_PER_STREAM * L24_BYTES;
constexpr std::size_t BATCH = 64;
constexpr std::size_t MAX_DATAGRAM = 2048;

}  // namespace

// Bins are 10 microseconds wide: 25000 ns falls into bin 2. A negative latency counts in bin 0,
// and one beyond the range in the last bin.
void LatencyHistogram::Add(std::chrono::nanoseconds latency) {
  const auto step = std::max<std::int64_t>(0, latency.count() / 10000);
  ++bins[std::min<std::size_t>(static_cast<std::size_t>(step), BINS - 1)];
  ++count;
}

std::uint64_t LatencyHistogram::PercentileMicroseconds(double fraction) const {
  if (count == 0) return 0;
  // The rank wanted, counted from 1: with 100 values and a fraction of 0.99, 98.01 is cut to 98
  // and the 99th value is sought. The result is the upper edge of its bin, so bin 2 reads as 30.
  const auto wanted = static_cast<std::uint64_t>(fraction * static_cast<double>(count - 1)) + 1;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < BINS; ++i) {
    seen += bins[i];
    if (seen >= wanted) return (i + 1) * 10;
  }
  return BINS * 10;
}

// Adds field by field: a counter added to StreamCounts has to be added here too, or the total
// leaves it out.
StreamReceiver::StreamCounts StreamReceiver::Counts::Total() const {
  StreamCounts total;
  for (const StreamCounts& s : streams) {
    total.packets += s.packets;
    total.lostPackets += s.lostPackets;
    total.outOfOrder += s.outOfOrder;
    total.late += s.late;
    total.badPackets += s.badPackets;
    total.signal.samplesCompared += s.signal.samplesCompared;
    total.signal.sampleErrors += s.signal.sampleErrors;
    total.signal.skips += s.signal.skips;
    total.signal.repeats += s.signal.repeats;
    total.signal.silentFrames += s.signal.silentFrames;
    total.signal.leadingSilentFrames += s.signal.leadingSilentFrames;
  }
  return total;
}

StreamReceiver::StreamReceiver(std::uint32_t address, std::uint32_t multicastBase_, std::uint32_t count,
                               std::uint32_t sampleRate, const std::string& wavPath, SentAt sentAt_)
    : multicastBase(multicastBase_), sentAt(std::move(sentAt_)), maxPendingFrames(sampleRate) {
  for (std::uint32_t k = 0; k < count; ++k) {
    // Stream k carries the channels from k * PEER_CHANNELS_PER_STREAM on, and its checker starts
    // at that channel.
    streams.push_back(
        Stream{{}, SignalChecker(k * PEER_CHANNELS_PER_STREAM, PEER_CHANNELS_PER_STREAM), {}, 0, {}, {}});
  }
  if (!wavPath.empty()) {
    wav = std::make_unique<WavWriter>(wavPath, count * PEER_CHANNELS_PER_STREAM, sampleRate);
    if (!wav->Ok()) error = "cannot write " + wavPath + ": " + std::strerror(errno);
  }
  // One socket, bound to the port on all addresses, serves all groups, so the port cannot tell the
  // streams apart; IP_PKTINFO delivers the destination group with each datagram.
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  const int off = 0;
  // Forcing the buffer size needs CAP_NET_ADMIN; where that is refused, the socket keeps its size
  // and reception goes on.
  const int bufferBytes = 8 << 20;
  sockaddr_in bindTo{};
  bindTo.sin_family = AF_INET;
  bindTo.sin_port = htons(PEER_RTP_PORT);
  // Only the joined groups: other sockets' memberships must not leak in.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off)) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&bindTo), sizeof(bindTo)) != 0) {
    error = std::string("receiving socket: ") + std::strerror(errno);
    return;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof(bufferBytes));
  for (std::uint32_t k = 0; k < count && error.empty(); ++k) {
    ip_mreq join{};
    join.imr_multiaddr.s_addr = htonl(multicastBase + k);
    join.imr_interface.s_addr = htonl(address);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) != 0) {
      error = "joining " + DottedAddress(multicastBase + k) + ": " + std::strerror(errno);
    }
  }
}

StreamReceiver::~StreamReceiver() {
  if (fd >= 0) ::close(fd);
}

void StreamReceiver::Run(const std::atomic<bool>& stop) {
  std::vector<std::array<std::uint8_t, MAX_DATAGRAM>> buffers(BATCH);
  std::vector<std::array<std::uint8_t, CMSG_SPACE(sizeof(in_pktinfo))>> controls(BATCH);
  std::vector<iovec> vectors(BATCH);
  std::vector<mmsghdr> messages(BATCH);
  while (!stop) {
    pollfd wait{fd, POLLIN, 0};
    // The time-out of 100 ms lets the loop notice stop when no packets come.
    if (::poll(&wait, 1, 100) <= 0) continue;
    // The kernel overwrites the control length of each message it fills, so the headers are set up
    // afresh before each call.
    for (std::size_t i = 0; i < BATCH; ++i) {
      vectors[i] = iovec{buffers[i].data(), buffers[i].size()};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_control = controls[i].data();
      messages[i].msg_hdr.msg_controllen = controls[i].size();
    }
    // Takes what is already queued, up to BATCH datagrams, without waiting for more. A failure
    // returns -1 and the loop below does nothing.
    const int received = ::recvmmsg(fd, messages.data(), BATCH, MSG_DONTWAIT, nullptr);
    // Taken before the lock, so that waiting for a Snapshot does not count as latency. The whole
    // batch shares this one time.
    const Clock::time_point at = Clock::now();
    std::lock_guard lock(mutex);
    for (int i = 0; i < received; ++i) {
      std::uint32_t group = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c != nullptr;
           c = CMSG_NXTHDR(&messages[i].msg_hdr, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof(info));
        group = ntohl(info.ipi_addr.s_addr);
      }
      Packet(group, buffers[i].data(), messages[i].msg_len, at);
    }
    WriteWav(false);
  }
  // The order matters: releasing the waiting packets fills the pending frames, the final write
  // empties those, and only then is the file closed.
  std::lock_guard lock(mutex);
  for (Stream& stream : streams) Release(stream, true);
  WriteWav(true);
  if (wav) wav->Close();
}

// Called with the mutex held. A datagram of a group outside base to base + streams - 1 is ignored
// without being counted.
void StreamReceiver::Packet(std::uint32_t group, const std::uint8_t* bytes, std::size_t length,
                            Clock::time_point at) {
  if (group < multicastBase || group - multicastBase >= streams.size()) return;
  Stream& stream = streams[group - multicastBase];
  const auto rtp = ParseRtp(std::span(bytes, length));
  if (!rtp || rtp->header.payloadType != PEER_PAYLOAD_TYPE || rtp->payload.empty() ||
      rtp->payload.size() % FRAME_BYTES != 0) {
    ++stream.counts.badPackets;
    return;
  }
  ++stream.counts.packets;
  // The last frame dates the packet's arrival against its departure.
  const std::uint32_t k = group - multicastBase;
  const std::uint8_t* lastFrame = rtp->payload.data() + rtp->payload.size() - FRAME_BYTES;
  // Latency is measured before the packet is placed, so late and repeated packets count in it as
  // well. Without an index or a known departure time there is no measurement.
  const auto index = SignalIndex(k * PEER_CHANNELS_PER_STREAM, ReadL24(lastFrame));
  if (index && sentAt) {
    if (const auto sent = sentAt(*index)) latency.Add(at - *sent);
  }

  const auto placed = stream.sequence.Place(rtp->header.sequence);
  if (!placed) {
    ++stream.counts.late;
    return;
  }
  if (placed->beginsRun) {
    // What still waits from the sender's last run goes out before the new run.
    Release(stream, true);
    // Must follow the release above, which still measures its losses against the old run's number.
    // Starting at this packet's own number means the jump to the new run is not counted as loss.
    stream.nextSequence = placed->extended;
  }
  const std::int64_t sequence = placed->extended;
  // Its turn has already passed, or the same number is still waiting: a duplicate is counted as
  // late too.
  if (sequence < stream.nextSequence || stream.waiting.count(sequence) != 0) {
    ++stream.counts.late;
    return;
  }
  // Place has already taken this packet into account, so one that arrives in order equals the
  // newest number and is not counted.
  if (sequence < stream.sequence.Newest()) ++stream.counts.outOfOrder;
  // The payload is copied because it points into a receive buffer that the next batch overwrites.
  stream.waiting.emplace(sequence, std::vector<std::uint8_t>(rtp->payload.begin(), rtp->payload.end()));
  Release(stream, false);
}

void StreamReceiver::Release(Stream& stream, bool all) {
  while (!stream.waiting.empty()) {
    auto first = stream.waiting.begin();
    // A gap holds the stream back until more than REORDER_WINDOW packets wait behind it; then the
    // missing ones are given up.
    if (first->first != stream.nextSequence && !all && stream.waiting.size() <= REORDER_WINDOW) return;
    const std::vector<std::uint8_t>& payload = first->second;
    // With 10 next and 12 the first one waiting, 10 and 11 are counted as lost. Without a gap this
    // adds zero.
    stream.counts.lostPackets += static_cast<std::uint64_t>(first->first - stream.nextSequence);
    for (std::size_t offset = 0; offset < payload.size(); offset += FRAME_BYTES) {
      const auto frame = std::span(payload).subspan(offset, FRAME_BYTES);
      stream.checker.Frame(frame);
      if (wav) {
        std::array<std::uint8_t, FRAME_BYTES> copy;
        std::copy(frame.begin(), frame.end(), copy.begin());
        stream.pending.push_back(copy);
      }
    }
    stream.counts.signal = stream.checker.Result();
    stream.nextSequence = first->first + 1;
    // Erased last, since payload refers to the vector inside this entry.
    stream.waiting.erase(first);
  }
}

void StreamReceiver::WriteWav(bool final) {
  if (!wav) return;
  // Frames go out in rows of all streams; a stream that falls silent for long is padded with zeros.
  std::vector<std::uint8_t> row(streams.size() * FRAME_BYTES);
  for (;;) {
    std::size_t fewest = SIZE_MAX, most = 0;
    for (const Stream& s : streams) {
      fewest = std::min(fewest, s.pending.size());
      most = std::max(most, s.pending.size());
    }
    // A row normally needs a frame from each stream. If one has none, rows wait until another
    // holds maxPendingFrames, one second of audio, and then go out with zeros in its place. The
    // final call writes on until all are empty.
    if (most == 0 || (fewest == 0 && !final && most < maxPendingFrames)) return;
    for (std::size_t k = 0; k < streams.size(); ++k) {
      std::deque<std::array<std::uint8_t, FRAME_BYTES>>& pending = streams[k].pending;
      if (pending.empty()) {
        std::fill_n(row.begin() + static_cast<std::ptrdiff_t>(k * FRAME_BYTES), FRAME_BYTES, 0);
      } else {
        std::copy(pending.front().begin(), pending.front().end(),
                  row.begin() + static_cast<std::ptrdiff_t>(k * FRAME_BYTES));
        pending.pop_front();
      }
    }
    wav->AppendL24(row);
  }
}

// Copies the counts under the mutex, so they belong to one moment between batches. Packets still
// waiting are in the packet count but not yet in the signal results.
StreamReceiver::Counts StreamReceiver::Snapshot() const {
  std::lock_guard lock(mutex);
  Counts counts;
  for (const Stream& s : streams) counts.streams.push_back(s.counts);
  counts.latencyCount = latency.Count();
  counts.latencyP50Us = latency.PercentileMicroseconds(0.50);
  counts.latencyP99Us = latency.PercentileMicroseconds(0.99);
  counts.wavFrames = wav ? wav->Frames() : 0;
  return counts;
}

}  // namespace kemvo::peers
