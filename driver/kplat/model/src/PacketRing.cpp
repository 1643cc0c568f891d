#include "PacketRing.h"

#include <linux/if_packet.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cerrno>

namespace kplat::model::detail {
namespace {

constexpr std::size_t kMapSize = std::size_t{PacketRing::BLOCK_SIZE} * PacketRing::BLOCK_COUNT;
constexpr unsigned kNominalFrameSize = 2048;
// A block with frames in it is handed over after at most this long: the
// latency that a lightly loaded link sees.
constexpr unsigned kRetireMs = 1;

const tpacket_block_desc* Descriptor(const std::uint8_t* block) {
  return reinterpret_cast<const tpacket_block_desc*>(block);
}

}  // namespace

PacketRing::~PacketRing() {
  if (map_ != nullptr) munmap(map_, kMapSize);
}

bool PacketRing::Map(int socket) {
  const int version = TPACKET_V3;
  if (setsockopt(socket, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0) return false;
  tpacket_req3 request{};
  request.tp_block_size = BLOCK_SIZE;
  request.tp_block_nr = BLOCK_COUNT;
  request.tp_frame_size = kNominalFrameSize;
  request.tp_frame_nr = BLOCK_SIZE / kNominalFrameSize * BLOCK_COUNT;
  request.tp_retire_blk_tov = kRetireMs;
  if (setsockopt(socket, SOL_PACKET, PACKET_RX_RING, &request, sizeof(request)) != 0) return false;
  void* map = mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, socket, 0);
  if (map == MAP_FAILED) map = mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, socket, 0);
  if (map == MAP_FAILED) return false;
  map_ = static_cast<char*>(map);
  holders_ = std::make_unique<std::atomic<std::uint32_t>[]>(BLOCK_COUNT);
  return true;
}

bool PacketRing::WaitBlock(int socket, int stop) const {
  const auto* status = &Descriptor(Block(current_))->hdr.bh1.block_status;
  pollfd waits[2] = {{socket, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    const bool handedOver = (__atomic_load_n(status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) != 0;
    // A block still lent out from its last round is not the kernel's yet, and
    // the socket stays readable meanwhile: only the stop event is waited on.
    const bool lentOut = holders_[current_].load(std::memory_order_acquire) != 0;
    if (handedOver && !lentOut) return true;
    const int waited = lentOut ? poll(waits + 1, 1, 1) : poll(waits, 2, -1);
    if (waited < 0 && errno != EINTR) return false;
    if ((waits[1].revents & POLLIN) != 0) return false;
    if (!lentOut && (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  }
}

void PacketRing::Release(std::uint32_t block) {
  if (holders_[block].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  auto* descriptor = reinterpret_cast<tpacket_block_desc*>(map_ + std::size_t{block} * BLOCK_SIZE);
  __atomic_store_n(&descriptor->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
}

const std::uint8_t* PacketRing::Block(std::uint32_t block) const {
  return reinterpret_cast<const std::uint8_t*>(map_) + std::size_t{block} * BLOCK_SIZE;
}

RingFrame PacketRing::FrameAt(const std::uint8_t* header) {
  const auto* frame = reinterpret_cast<const tpacket3_hdr*>(header);
  const auto* link = reinterpret_cast<const sockaddr_ll*>(header + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
  return RingFrame{header + frame->tp_mac, frame->tp_snaplen, frame->tp_snaplen == frame->tp_len,
                   link->sll_pkttype == PACKET_OUTGOING};
}

std::uint32_t PacketRing::FrameCount(const std::uint8_t* block) {
  return Descriptor(block)->hdr.bh1.num_pkts;
}

std::uint32_t PacketRing::FirstFrameOffset(const std::uint8_t* block) {
  return Descriptor(block)->hdr.bh1.offset_to_first_pkt;
}

std::uint32_t PacketRing::NextFrameOffset(const std::uint8_t* header) {
  return reinterpret_cast<const tpacket3_hdr*>(header)->tp_next_offset;
}

}  // namespace kplat::model::detail
