/*
 * Carries samples between packet slots and host buffers through one ring per channel. On receive,
 * UnpackRxSlot writes at RxWrite and CopyRxToAsio reads at RxRead; on send, CopyAsioToTx writes at
 * TxWrite and PackTxSlot reads at TxRead. The channels of a direction share one pair of counters,
 * so a write with no data for a channel puts silence there to keep the rings in step. Levels are
 * not checked here: the caller looks at RxLevel or TxLevel before it takes samples out.
 */
#include "ChannelFifo.h"

#include <algorithm>
#include <cstring>

std::atomic<std::uint32_t> g_samplesPerPacket{wendrix::SAMPLES_PER_PACKET_48K};

namespace {

constexpr std::size_t kSideSamples = static_cast<std::size_t>(MAX_ASIO_CHANNELS) * FIFO_RING_STRIDE;

int BoundChannels(std::int32_t count) { return std::clamp(count, 0, MAX_ASIO_CHANNELS); }

// Copies count samples out of a ring from position on, across its end if need be.
void ReadRing(const std::int32_t* ring, std::uint32_t position, std::uint32_t count, std::int32_t* out) {
  // Positions run freely and are masked only here. With position 32760 and count 24, start is
  // 32760, first is 8, and the other 16 samples come from the ring's beginning. Count must not
  // exceed FIFO_RING_SAMPLES, or the second copy would run past the ring.
  const std::uint32_t start = position & FIFO_RING_MASK;
  const std::uint32_t first = std::min(count, FIFO_RING_SAMPLES - start);
  std::memcpy(out, ring + start, first * sizeof(std::int32_t));
  std::memcpy(out + first, ring, (count - first) * sizeof(std::int32_t));
}

// Copies count samples into a ring from position on; null input writes silence.
void WriteRing(std::int32_t* ring, std::uint32_t position, std::uint32_t count, const std::int32_t* in) {
  const std::uint32_t start = position & FIFO_RING_MASK;
  const std::uint32_t first = std::min(count, FIFO_RING_SAMPLES - start);
  if (in == nullptr) {
    std::fill_n(ring + start, first, 0);
    std::fill_n(ring, count - first, 0);
    return;
  }
  std::memcpy(ring + start, in, first * sizeof(std::int32_t));
  std::memcpy(ring, in + first, (count - first) * sizeof(std::int32_t));
}

}  // namespace

ChannelFifo::ChannelFifo(codec24::Path path)
    : rxStorage_(new std::int32_t[kSideSamples]), txStorage_(new std::int32_t[kSideSamples]), path_(path) {
  // The arrays come from new uninitialised, so this fill is what makes the first reads defined.
  Reset();
}

void ChannelFifo::Reset() {
  RxWrite = RxRead = TxWrite = TxRead = 0;
  std::fill_n(rxStorage_.get(), kSideSamples, 0);
  std::fill_n(txStorage_.get(), kSideSamples, 0);
}

void ChannelFifo::UnpackRxSlot(const std::uint8_t* slot, std::uint32_t slotSize, std::int32_t inputChannels,
                               std::uint32_t samplesPerPacket, const wendrix::StreamStatus* streams) {
  if (slot == nullptr || !IsValidSamplesPerPacket(samplesPerPacket)) return;
  const int channels = BoundChannels(inputChannels);
  int cursor = 0;
  // 64-bit: a stream's channel count comes from the network and may be anything.
  std::uint64_t offset = 0;
  for (std::uint32_t s = 0; streams != nullptr && s < wendrix::STREAM_STATUS_ENTRIES && cursor < channels;
       ++s) {
    if (streams->GroupAddress[s] == 0) continue;
    // Read once: the table may be refreshed under us, and the bound must hold for what is used.
    const std::uint64_t frameChannels = streams->Channels[s];
    // For example, 24 samples of 8 channels at 3 bytes make a block of 576 bytes, and the next
    // active stream starts right after it.
    const std::uint64_t blockBytes =
        std::uint64_t{samplesPerPacket} * frameChannels * wendrix::BYTES_PER_SAMPLE;
    if (offset + blockBytes > slotSize) break;
    // A stream wider than the channels left is cut, but its frame stride stays whole: with 10
    // inputs and two 8-channel streams, the second gives 2 channels while Decode still steps over
    // all 8 in each frame.
    const int taken = static_cast<int>(std::min<std::uint64_t>(frameChannels, channels - cursor));
    codec24::Decode(path_, slot + offset, frameChannels * wendrix::BYTES_PER_SAMPLE, taken, samplesPerPacket,
                    RxRing(cursor), FIFO_RING_STRIDE, RxWrite);
    offset += blockBytes;
    cursor += taken;
  }
  // Without this fill, these channels would replay what the ring held one lap earlier.
  for (int c = cursor; c < channels; ++c) WriteRing(RxRing(c), RxWrite, samplesPerPacket, nullptr);
  RxWrite += samplesPerPacket;
}

void ChannelFifo::CopyRxToAsio(std::int32_t* const* inputBuffers, std::uint32_t count,
                               const std::uint8_t* inputActive, std::int32_t half) {
  // The second half starts count samples in, so count must be the host's full buffer size: with
  // 256, half 1 begins at sample 256.
  const std::size_t halfOffset = half == 0 ? 0 : count;
  for (int i = 0; i < MAX_ASIO_CHANNELS; ++i) {
    if (inputActive[i] == 0 || inputBuffers[i] == nullptr) continue;
    ReadRing(RxRing(i), RxRead, count, inputBuffers[i] + halfOffset);
  }
  RxRead += count;
}

void ChannelFifo::CopyAsioToTx(const std::int32_t* const* outputBuffers, std::uint32_t count,
                               const std::uint8_t* outputActive, std::int32_t half) {
  const std::size_t halfOffset = half == 0 ? 0 : count;
  for (int i = 0; i < MAX_ASIO_CHANNELS; ++i) {
    const bool active = outputActive[i] != 0 && outputBuffers[i] != nullptr;
    WriteRing(TxRing(i), TxWrite, count, active ? outputBuffers[i] + halfOffset : nullptr);
  }
  TxWrite += count;
}

void ChannelFifo::PackTxSlot(std::uint8_t* slot, std::uint32_t slotSize, std::int32_t outputChannels,
                             std::uint32_t samplesPerPacket) {
  if (slot == nullptr || !IsValidSamplesPerPacket(samplesPerPacket)) return;
  const int channels = BoundChannels(outputChannels);
  const std::uint64_t blockBytes =
      std::uint64_t{samplesPerPacket} * wendrix::CHANNELS_PER_STREAM * wendrix::BYTES_PER_SAMPLE;
  std::uint64_t offset = 0;
  // Blocks are encoded whole, so 10 output channels with 8 per stream take two blocks, and the
  // last six channels come from rings that CopyAsioToTx keeps filled as well.
  for (int g = 0; g < channels && offset + blockBytes <= slotSize;
       g += static_cast<int>(wendrix::CHANNELS_PER_STREAM)) {
    codec24::Encode8(path_, TxRing(g), FIFO_RING_STRIDE, TxRead, samplesPerPacket, slot + offset);
    offset += blockBytes;
  }
  // Moves on by the whole packet time even when the slot was too small for every block, so the
  // channels left out stay aligned with the others.
  TxRead += samplesPerPacket;
}
