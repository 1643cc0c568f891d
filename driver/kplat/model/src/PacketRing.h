#pragma once
// The kernel's mapped receive ring of a packet socket (TPACKET_V2): fixed
// frame slots that the kernel fills in order and hands over one by one, each
// as soon as its frame is in, so that no frame waits for the ones after it.
// A slot goes back to the kernel when its frame is not taken, or when the
// protocol returns the frame lent out of it.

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
  // A slot holds its header and a whole Ethernet frame of the 1500-byte MTU;
  // two slots share a page, so a frame never crosses one.
  static constexpr std::uint32_t FRAME_SIZE = 2048;
  static constexpr std::uint32_t FRAME_COUNT = 2048;

  PacketRing() = default;
  ~PacketRing();
  PacketRing(const PacketRing&) = delete;
  PacketRing& operator=(const PacketRing&) = delete;

  // Sets the ring up on a packet socket that is not bound yet; false with errno set.
  bool Map(int socket);
  // Waits until the kernel hands over the current slot (true), or until `stop`
  // becomes readable or the socket fails (false).
  bool WaitFrame(int socket, int stop) const;
  // The current slot holds a frame the kernel handed over and nobody holds.
  bool Ready() const;
  std::uint32_t Current() const { return current_; }
  void Advance() { current_ = (current_ + 1) % FRAME_COUNT; }
  RingFrame FrameAt(std::uint32_t slot) const;

  // The slot's frame is lent out; the kernel gets the slot back when it returns.
  void Lend(std::uint32_t slot) { lent_[slot].store(true, std::memory_order_relaxed); }
  // Called from any thread for a lent slot.
  void Return(std::uint32_t slot);
  // Gives a slot that is not lent back to the kernel.
  void GiveBack(std::uint32_t slot);
  // The address range of slot memory, for the MDLs that describe its frames.
  char* Base() const { return map_; }

 private:
  std::uint8_t* Slot(std::uint32_t slot) const;

  char* map_ = nullptr;
  std::uint32_t current_ = 0;
  std::unique_ptr<std::atomic<bool>[]> lent_;
};

}  // namespace kplat::model::detail
