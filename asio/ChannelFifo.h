#pragma once
// Per-channel FIFOs between the network's packet time (S samples per packet:
// 24 at 48 kHz, 48 at 96 kHz) and the host's buffer size, with the two codecs
// between the ring slots (24-bit big-endian, channel-interleaved blocks) and the
// host's samples (ASIOSTInt32LSB: the 24-bit sample in the upper three bytes).
//
// One audio thread uses an object at a time; nothing here locks, allocates or
// makes a system call after construction. Every count that reaches the codecs
// from outside (channel counts, the kernel's stream table, slot sizes) is
// bounded here, so no value can make them touch memory outside a slot, a ring
// or the host's 64-entry buffer arrays.

#include <atomic>
#include <cstdint>
#include <memory>

#include "SampleCodec24.h"
#include "WendrixConstants.h"
#include "WendrixRecords.h"

inline constexpr int MAX_ASIO_CHANNELS = 64;

// Samples per channel and direction; a power of two, so an index is one AND.
inline constexpr std::uint32_t FIFO_RING_SAMPLES = 32768;
inline constexpr std::uint32_t FIFO_RING_MASK = FIFO_RING_SAMPLES - 1;

// Distance between the starts of two channels' rings. The padding of one cache
// line per ring keeps the same position of all 64 rings out of one cache set:
// at a power-of-two distance they would all compete for the same few lines.
inline constexpr std::size_t FIFO_RING_STRIDE = FIFO_RING_SAMPLES + 16;

// The largest ASIO buffer (in samples) that the receive side holds together
// with a whole receive batch (at most RX_RESYNC_SLOTS packets of 48 samples).
inline constexpr std::int32_t FIFO_MAX_BUFFER_SIZE =
    static_cast<std::int32_t>(FIFO_RING_SAMPLES - wendrix::RX_RESYNC_SLOTS * wendrix::SAMPLES_PER_PACKET_96K);

// Samples per packet of the configuration sent to the kernel (24 or 48), set by
// init; each run of the audio thread takes it once, at its start.
extern std::atomic<std::uint32_t> g_samplesPerPacket;

// True for the samples-per-packet values the codecs and the audio thread accept.
constexpr bool IsValidSamplesPerPacket(std::uint32_t samplesPerPacket) {
  return samplesPerPacket == wendrix::SAMPLES_PER_PACKET_48K ||
         samplesPerPacket == wendrix::SAMPLES_PER_PACKET_96K;
}

class ChannelFifo {
 public:
  // Allocates the rings (16 MiB) and resets them. Tests may force the codec path.
  explicit ChannelFifo(codec24::Path path = codec24::BestPath());
  ChannelFifo(const ChannelFifo&) = delete;
  ChannelFifo& operator=(const ChannelFifo&) = delete;

  // All counters 0 and every ring silent.
  void Reset();

  // Samples per channel waiting on each side; the counters are free-running and
  // the difference stays right across their wrap at 2^32.
  std::uint32_t RxLevel() const { return RxWrite - RxRead; }
  std::uint32_t TxLevel() const { return TxWrite - TxRead; }

  // Discards count samples of every send channel (a packet time that found the
  // send ring full).
  void DropTx(std::uint32_t count) { TxRead += count; }

  // Decodes one receive slot: each active stream of the table, in table order,
  // fills as many consecutive input channels as it carries (its block is frames
  // of its own channel count); channels after the last decoded stream get
  // silence. A block that does not lie wholly inside the slot ends decoding. A
  // null slot or a samples-per-packet value other than 24 or 48 does nothing; a
  // null table means no active stream. RxWrite += samplesPerPacket.
  void UnpackRxSlot(const std::uint8_t* slot, std::uint32_t slotSize, std::int32_t inputChannels,
                    std::uint32_t samplesPerPacket, const wendrix::StreamStatus* streams);

  // Moves count samples of every active input channel into half (0 or 1) of the
  // host's double buffers; RxRead += count, also for inactive channels.
  void CopyRxToAsio(std::int32_t* const* inputBuffers, std::uint32_t count, const std::uint8_t* inputActive,
                    std::int32_t half);

  // Takes count samples of every output channel from half (0 or 1) of the host's
  // double buffers; channels without a buffer get silence. TxWrite += count.
  void CopyAsioToTx(const std::int32_t* const* outputBuffers, std::uint32_t count,
                    const std::uint8_t* outputActive, std::int32_t half);

  // Encodes one packet time of the send side into a slot the caller zeroed:
  // one block of CHANNELS_PER_STREAM channels per output stream, as many whole
  // blocks as fit and as the output channels need. A null slot or a
  // samples-per-packet value other than 24 or 48 does nothing.
  // TxRead += samplesPerPacket.
  void PackTxSlot(std::uint8_t* slot, std::uint32_t slotSize, std::int32_t outputChannels,
                  std::uint32_t samplesPerPacket);

  std::uint32_t RxWrite = 0;
  std::uint32_t RxRead = 0;
  std::uint32_t TxWrite = 0;
  std::uint32_t TxRead = 0;

  // Ring of channel i: FIFO_RING_SAMPLES samples.
  std::int32_t* RxRing(int channel) {
    return &rxStorage_[static_cast<std::size_t>(channel) * FIFO_RING_STRIDE];
  }
  std::int32_t* TxRing(int channel) {
    return &txStorage_[static_cast<std::size_t>(channel) * FIFO_RING_STRIDE];
  }

 private:
  // One block per direction: MAX_ASIO_CHANNELS rings of FIFO_RING_SAMPLES each.
  std::unique_ptr<std::int32_t[]> rxStorage_;
  std::unique_ptr<std::int32_t[]> txStorage_;
  codec24::Path path_;
};
