#pragma once
// The kernel's mapped receive ring of a packet socket (TPACKET_V3): blocks of
// frames that the kernel fills in order and hands over whole. A block goes
// back to the kernel when its last holder lets go of it: the reader while it
// walks the block, and each frame lent out of it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kplat::model::detail {

struct RingFrame {
  const std::uint8_t* data;
  std::uint32_t length;  // bytes captured
  bool whole;            // the frame was captured to its end
  bool outgoing;         // sent from this host
};

class PacketRing {
 public:
  static constexpr std::uint32_t BLOCK_SIZE = 1u << 16;
  static constexpr std::uint32_t BLOCK_COUNT = 64;

  PacketRing() = default;
  ~PacketRing();
  PacketRing(const PacketRing&) = delete;
  PacketRing& operator=(const PacketRing&) = delete;

  // Sets the ring up on a packet socket that is not bound yet; false with errno set.
  bool Map(int socket);
  // Waits until the kernel hands over the next block (true), or until `stop`
  // becomes readable or the socket fails (false).
  bool WaitBlock(int socket, int stop) const;
  std::uint32_t Current() const { return current_; }
  void Advance() { current_ = (current_ + 1) % BLOCK_COUNT; }

  // Calls fn(const RingFrame&) for every frame of the block, in order.
  template <typename Fn>
  void ForEachFrame(std::uint32_t block, Fn&& fn) const;

  void Hold(std::uint32_t block) { holders_[block].fetch_add(1, std::memory_order_relaxed); }
  // Called from any thread; the last release gives the block back to the kernel.
  void Release(std::uint32_t block);
  // The address range of block memory, for the MDLs that describe its frames.
  char* Base() const { return map_; }

 private:
  const std::uint8_t* Block(std::uint32_t block) const;
  static RingFrame FrameAt(const std::uint8_t* header);
  static std::uint32_t FrameCount(const std::uint8_t* block);
  static std::uint32_t FirstFrameOffset(const std::uint8_t* block);
  static std::uint32_t NextFrameOffset(const std::uint8_t* header);

  char* map_ = nullptr;
  std::uint32_t current_ = 0;
  std::unique_ptr<std::atomic<std::uint32_t>[]> holders_;
};

template <typename Fn>
void PacketRing::ForEachFrame(std::uint32_t block, Fn&& fn) const {
  const std::uint8_t* base = Block(block);
  const std::uint32_t count = FrameCount(base);
  const std::uint8_t* header = base + FirstFrameOffset(base);
  for (std::uint32_t i = 0; i < count; ++i) {
    fn(FrameAt(header));
    header += NextFrameOffset(header);
  }
}

}  // namespace kplat::model::detail
