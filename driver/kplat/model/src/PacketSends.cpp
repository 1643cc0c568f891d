/*
 * Packs outgoing frames into a fixed batch of scatter-gather messages and hands them to a socket
 * in bulk. Queue describes each net buffer through Gather and calls WriteLocked when the batch has
 * no room; Flush writes whatever is left. The message, part and list arrays are shared between
 * calls and guarded by one mutex. Finished lists leave as a chain and are completed after that
 * mutex is released.
 */
#include "PacketSends.h"

#include <algorithm>
#include <cerrno>

#include "Fail.h"
#include "Model.h"

namespace kplat::model::detail {

void PacketSends::Queue(NET_BUFFER_LIST* lists) {
  for (NET_BUFFER_LIST* nbl = lists; nbl != nullptr;) {
    // Read up front, because WriteLocked relinks Next and completion hands the list back to the
    // protocol.
    NET_BUFFER_LIST* next = nbl->Next;
    NET_BUFFER* nb = nbl->FirstNetBuffer;
    bool queued = false;
    while (!queued) {
      std::size_t count = 0;
      NET_BUFFER_LIST* written = nullptr;
      {
        std::lock_guard lock(mutex_);
        // Either array can fill first: a list without net buffers, or with frames that Gather
        // refuses, takes a list entry but no message.
        if (listCount_ == BATCH_FRAMES || messageCount_ == BATCH_FRAMES) written = WriteLocked(&count);
        // Counted once all its frames are in: a list whose frames span two
        // batches completes with the second.
        lists_[listCount_] = nbl;
        for (; nb != nullptr && messageCount_ < BATCH_FRAMES; nb = nb->Next) {
          listOf_[messageCount_] = static_cast<std::uint16_t>(listCount_);
          if (Gather(nb)) {
            ++messageCount_;
          } else {
            nbl->Status = NDIS_STATUS_INVALID_LENGTH;
          }
        }
        // With 70 frames and an empty batch, the first pass takes 64 and leaves the list
        // uncounted; the second writes those, stores the list again and takes the last 6.
        if (nb == nullptr) {
          ++listCount_;
          queued = true;
        }
      }
      // Completed outside the lock: the protocol may send again from its handler.
      if (written != nullptr) adapter_.CompleteSendList(written, count);
    }
    nbl = next;
  }
}

void PacketSends::Flush() {
  std::size_t count = 0;
  NET_BUFFER_LIST* written;
  {
    std::lock_guard lock(mutex_);
    written = WriteLocked(&count);
  }
  if (written != nullptr) adapter_.CompleteSendList(written, count);
}

// The parts point into the MDLs' own memory, so a list must not complete before its messages are
// written. A refused frame leaves messageCount_ as it was, and the next frame reuses its parts.
bool PacketSends::Gather(NET_BUFFER* nb) {
  iovec* parts = parts_[messageCount_];
  std::size_t partCount = 0;
  ULONG remaining = nb->DataLength;
  ULONG offset = nb->CurrentMdlOffset;
  // CurrentMdlOffset applies to the first MDL only. For 100 bytes at offset 20 of a 60-byte MDL,
  // 40 come from it and 60 from the start of the next.
  for (MDL* mdl = nb->CurrentMdl; remaining != 0; mdl = mdl->Next, offset = 0) {
    if (mdl == nullptr) Fail("net buffer data length runs past its MDL chain (%u bytes short)", remaining);
    CheckMdlUse(mdl, "NdisSendNetBufferLists");
    if (offset > mdl->ByteCount)
      Fail("net buffer offset %u beyond its MDL of %u bytes", offset, mdl->ByteCount);
    const ULONG take = std::min(remaining, mdl->ByteCount - offset);
    if (take == 0) continue;
    if (partCount == MAX_FRAME_PARTS) return false;
    parts[partCount++] = {static_cast<std::uint8_t*>(MmGetMdlVirtualAddress(mdl)) + offset, take};
    remaining -= take;
  }
  messages_[messageCount_].msg_hdr = msghdr{};
  messages_[messageCount_].msg_hdr.msg_iov = parts;
  messages_[messageCount_].msg_hdr.msg_iovlen = partCount;
  return true;
}

NET_BUFFER_LIST* PacketSends::WriteLocked(std::size_t* listCount) {
  std::size_t next = 0;
  while (next < messageCount_) {
    // sendmmsg reports an error only when the first message it was given fails. After a partial
    // send the loop resumes at the failing message, so errno then belongs to messages_[next].
    const int sent =
        sendmmsg(socket_, messages_ + next, static_cast<unsigned>(messageCount_ - next), MSG_DONTWAIT);
    if (sent > 0) {
      next += static_cast<std::size_t>(sent);
    } else if (errno == EAGAIN || errno == ENOBUFS) {
      // The interface's queue is full: the rest of the batch is lost, as on a real adapter.
      for (; next < messageCount_; ++next) lists_[listOf_[next]]->Status = NDIS_STATUS_FAILURE;
    } else if (errno != EINTR) {
      lists_[listOf_[next++]]->Status = NDIS_STATUS_FAILURE;  // this frame is refused (too long, link down)
    }
  }
  messageCount_ = 0;
  *listCount = listCount_;
  if (listCount_ == 0) return nullptr;
  for (std::size_t i = 0; i + 1 < listCount_; ++i) lists_[i]->Next = lists_[i + 1];
  lists_[listCount_ - 1]->Next = nullptr;
  listCount_ = 0;
  return lists_[0];
}

}  // namespace kplat::model::detail
