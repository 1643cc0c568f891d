#include "PacketRing.h"

#include <linux/if_packet.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cerrno>

namespace kplat::model::detail {
namespace {

constexpr std::size_t kMapSize = std::size_t{PacketRing::FRAME_SIZE} * PacketRing::FRAME_COUNT;
// The kernel maps the ring in blocks of whole slots.
constexpr std::uint32_t kBlockSize = 1u << 16;
static_assert(kBlockSize % PacketRing::FRAME_SIZE == 0 && kMapSize % kBlockSize == 0);

tpacket2_hdr* Header(std::uint8_t* slot) { return reinterpret_cast<tpacket2_hdr*>(slot); }

}  // namespace

PacketRing::~PacketRing() {
  if (map_ != nullptr) munmap(map_, kMapSize);
}

bool PacketRing::Map(int socket) {
  const int version = TPACKET_V2;
  if (setsockopt(socket, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0) return false;
  tpacket_req request{};
  request.tp_block_size = kBlockSize;
  request.tp_block_nr = kMapSize / kBlockSize;
  request.tp_frame_size = FRAME_SIZE;
  request.tp_frame_nr = FRAME_COUNT;
  if (setsockopt(socket, SOL_PACKET, PACKET_RX_RING, &request, sizeof(request)) != 0) return false;
  void* map = mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, socket, 0);
  if (map == MAP_FAILED) map = mmap(nullptr, kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, socket, 0);
  if (map == MAP_FAILED) return false;
  map_ = static_cast<char*>(map);
  lent_ = std::make_unique<std::atomic<bool>[]>(FRAME_COUNT);
  return true;
}

// A slot still lent out from its last round is not the kernel's yet, though its
// status still says the user's. The flag is read first: a return gives the
// slot back before it clears the flag, so a cleared flag shows the status of
// the kernel's round or a later one.
bool PacketRing::Ready() const {
  if (lent_[current_].load(std::memory_order_acquire)) return false;
  return (__atomic_load_n(&Header(Slot(current_))->tp_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) != 0;
}

bool PacketRing::WaitFrame(int socket, int stop) const {
  pollfd waits[2] = {{socket, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    if (Ready()) return true;
    // While the slot is lent out the socket may stay readable: only the stop event is waited on.
    const bool lentOut = lent_[current_].load(std::memory_order_acquire);
    const int waited = lentOut ? poll(waits + 1, 1, 1) : poll(waits, 2, -1);
    if (waited < 0 && errno != EINTR) return false;
    if ((waits[1].revents & POLLIN) != 0) return false;
    if (!lentOut && (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  }
}

RingFrame PacketRing::FrameAt(std::uint32_t slot) const {
  std::uint8_t* base = Slot(slot);
  const tpacket2_hdr* frame = Header(base);
  const auto* link = reinterpret_cast<const sockaddr_ll*>(base + TPACKET_ALIGN(sizeof(tpacket2_hdr)));
  return RingFrame{base + frame->tp_mac, frame->tp_snaplen, frame->tp_snaplen == frame->tp_len,
                   link->sll_pkttype == PACKET_OUTGOING};
}

void PacketRing::Return(std::uint32_t slot) {
  GiveBack(slot);
  lent_[slot].store(false, std::memory_order_release);
}

void PacketRing::GiveBack(std::uint32_t slot) {
  __atomic_store_n(&Header(Slot(slot))->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
}

std::uint8_t* PacketRing::Slot(std::uint32_t slot) const {
  return reinterpret_cast<std::uint8_t*>(map_) + std::size_t{slot} * FRAME_SIZE;
}

}  // namespace kplat::model::detail
