#pragma once
// The sends of a packet adapter: each frame is gathered straight from the
// protocol's MDLs, a batch goes out in one sendmmsg, and its lists complete
// after that write. No allocation and no copy here.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Ndis.h"

namespace kplat::model::detail {

class PacketSends {
 public:
  static constexpr std::size_t BATCH_FRAMES = 64;
  static constexpr std::size_t MAX_FRAME_PARTS = 8;

  PacketSends(int socket, MemoryAdapter::Impl& adapter) : socket_(socket), adapter_(adapter) {}
  PacketSends(const PacketSends&) = delete;
  PacketSends& operator=(const PacketSends&) = delete;

  // Takes the frames of the lists into the batch; a full batch is written
  // (and completed) on the way.
  void Queue(NET_BUFFER_LIST* lists);
  // Writes the batch and completes its lists, in the calling thread.
  void Flush();

 private:
  // Describes one net buffer as message `messageCount_`; false when it has
  // more parts than a message holds.
  bool Gather(NET_BUFFER* nb);
  // Under the lock: writes the batch; returns its lists as one chain.
  NET_BUFFER_LIST* WriteLocked(std::size_t* listCount);

  const int socket_;
  MemoryAdapter::Impl& adapter_;
  std::mutex mutex_;
  mmsghdr messages_[BATCH_FRAMES]{};
  iovec parts_[BATCH_FRAMES][MAX_FRAME_PARTS]{};
  std::uint16_t listOf_[BATCH_FRAMES]{};  // which queued list each message belongs to
  NET_BUFFER_LIST* lists_[BATCH_FRAMES]{};
  std::size_t messageCount_ = 0;
  std::size_t listCount_ = 0;
};

}  // namespace kplat::model::detail
