/*
 * Checks the ChannelFifo in both directions: 24-bit slots decoded into per-channel rings and on
 * into the host's input halves, and output halves copied into rings and packed into slots. The
 * tests write the ring contents and the read and write counters directly, which lets them place a
 * block at the ring's end or at the counter's wrap. Codec tests run on each path the processor
 * supports and compare with values worked out byte by byte here, or with the plain path. Markers
 * laid down beforehand show what a call left alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ChannelFifo.h"

namespace {

using codec24::Path;

// Decoded samples have a low byte of 0 and silence is 0, so this value with its low byte set
// cannot come out of the decoder.
constexpr std::int32_t kMarker = 0x5A5A5A5A;
constexpr std::uint8_t kSlotMarker = 0xEE;
// Start positions: the beginning, 8 samples before the ring's end (the block
// wraps), and 16 samples before the 32-bit counter wraps.
constexpr std::array<std::uint32_t, 3> kPositions = {0, 32760, 0xFFFFFFF0};

// Every path this processor can run, the plain one first.
std::vector<Path> Paths() {
  // A path the processor lacks would end the process with an illegal instruction, so it is left
  // out here instead of being tried.
  std::vector<Path> paths;
  for (Path path : {Path::Plain, Path::Vector, Path::Wide}) {
    if (codec24::Supported(path)) paths.push_back(path);
  }
  return paths;
}

const char* PathName(Path path) {
  if (path == Path::Plain) return "plain";
  return path == Path::Vector ? "ssse3" : "avx2";
}

// Entries that are not listed keep address 0 and channel count 0. That is how a case gets a free
// entry between two active ones.
wendrix::StreamStatus Streams(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> entries) {
  wendrix::StreamStatus table{};
  for (const auto& [index, channels] : entries) {
    table.GroupAddress[index] = 0xEF010114 + index;
    table.Channels[index] = channels;
  }
  return table;
}

// The same seed gives the same bytes, so a failing case can be run again unchanged.
std::vector<std::uint8_t> RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// The bytes arrive with the highest first and fill the top of the sample: 12 34 56 becomes
// 0x12345600. The shifts are done unsigned because the first byte reaches the sign bit.
std::int32_t Sample(const std::uint8_t* p) {
  return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                   (std::uint32_t{p[2]} << 8));
}

// Where an input channel's samples come from: channel `channel` of frames of
// `frameChannels` channels in the block at `blockOffset`; nullopt is silence.
struct Source {
  // In bytes from the start of the slot. Streams lie one after another, so the second 8-channel
  // stream at 24 samples starts at 24 x 8 x 3 = 576.
  std::uint32_t blockOffset;
  std::uint32_t frameChannels;
  std::uint32_t channel;
};

struct UnpackCase {
  std::string name;
  std::uint32_t samplesPerPacket;
  std::uint32_t slotSize;
  std::int32_t inputChannels;
  // With nullopt the call gets a null table, which has to give silence.
  std::optional<wendrix::StreamStatus> streams;
  std::vector<std::optional<Source>> expected;  // per input channel; later channels stay untouched
};

// One entry per input channel, taken from neighbouring channels of a stream. Run(576, 8, 0, 4) is
// the second stream cut to its first four channels.
std::vector<std::optional<Source>> Run(std::uint32_t blockOffset, std::uint32_t frameChannels,
                                       std::uint32_t first, std::uint32_t count) {
  std::vector<std::optional<Source>> run;
  for (std::uint32_t c = first; c < first + count; ++c) run.push_back(Source{blockOffset, frameChannels, c});
  return run;
}

std::vector<std::optional<Source>> Silence(std::size_t count) {
  return std::vector<std::optional<Source>>(count);
}

// The place in the joined list is the input channel, so the order of the parts has to follow the
// order of the streams.
std::vector<std::optional<Source>> Join(std::initializer_list<std::vector<std::optional<Source>>> parts) {
  std::vector<std::optional<Source>> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Streams are laid end to end in the slot and over the inputs. At 48 samples, widths 2, 6 and 4
// start at 0, 288 and 288 + 864 = 1152. A stream whose block does not fit ends the decoding: the
// rest is silence, even if a later stream would fit. Host counts are held to the range 0 to 64.
std::vector<UnpackCase> UnpackCases() {
  return {
      {"one 8-channel stream, 16 inputs", 24, 576, 16, Streams({{0, 8}}),
       Join({Run(0, 8, 0, 8), Silence(8)})},
      {"two streams into 12 inputs", 24, 1152, 12, Streams({{0, 8}, {1, 8}}),
       Join({Run(0, 8, 0, 8), Run(576, 8, 0, 4)})},
      {"second stream beyond an 8-channel slot", 24, 576, 16, Streams({{0, 8}, {1, 8}}),
       Join({Run(0, 8, 0, 8), Silence(8)})},
      {"entries 0 and 2 active, 1 free", 24, 1152, 16, Streams({{0, 8}, {2, 8}}),
       Join({Run(0, 8, 0, 8), Run(576, 8, 0, 8)})},
      {"streams of 2, 6 and 4 channels at 96 kHz", 48, 1728, 16, Streams({{0, 2}, {1, 6}, {3, 4}}),
       Join({Run(0, 2, 0, 2), Run(288, 6, 0, 6), Run(1152, 4, 0, 4), Silence(4)})},
      {"16-channel stream cut to 10 inputs", 24, 1152, 10, Streams({{0, 16}}), Run(0, 16, 0, 10)},
      {"odd widths 5 and 3", 24, 576, 8, Streams({{0, 5}, {1, 3}}),
       Join({Run(0, 5, 0, 5), Run(360, 3, 0, 3)})},
      {"64 channels in 8 streams at 96 kHz", 48, 9216, 64,
       Streams({{0, 8}, {1, 8}, {2, 8}, {3, 8}, {4, 8}, {5, 8}, {6, 8}, {7, 8}}),
       Join({Run(0, 8, 0, 8), Run(1152, 8, 0, 8), Run(2304, 8, 0, 8), Run(3456, 8, 0, 8), Run(4608, 8, 0, 8),
             Run(5760, 8, 0, 8), Run(6912, 8, 0, 8), Run(8064, 8, 0, 8)})},
      // 72 x 59652324 is 32 modulo 2^32: a 32-bit product would take the block as fitting.
      {"hostile channel count", 24, 1152, 16, Streams({{0, 59652324}, {1, 8}}), Silence(16)},
      {"channel count 2^32-1", 48, 1152, 8, Streams({{0, 0xFFFFFFFF}}), Silence(8)},
      {"stream of 0 channels takes nothing", 24, 576, 8, Streams({{0, 0}, {1, 8}}), Run(0, 8, 0, 8)},
      {"no stream table", 24, 576, 8, std::nullopt, Silence(8)},
      {"slot size 0", 24, 0, 8, Streams({{0, 8}}), Silence(8)},
      {"host count beyond 64", 24, 576, 1000, Streams({{0, 8}}), Join({Run(0, 8, 0, 8), Silence(56)})},
      {"negative host count", 24, 576, -3, Streams({{0, 8}}), {}},
  };
}

void PrintTo(const UnpackCase& c, std::ostream* os) { *os << c.name; }

class UnpackTest : public ::testing::TestWithParam<UnpackCase> {};

TEST_P(UnpackTest, FillsEachInputChannelFromItsStreamOrWithSilence) {
  const UnpackCase& c = GetParam();
  // Exactly the slot's size, so that a read past it is caught by the address sanitizer.
  const std::vector<std::uint8_t> slot = RandomBytes(c.slotSize, c.slotSize + c.samplesPerPacket);
  // An empty vector may return a null pointer, and a null slot makes the call return without
  // advancing. A non-null address is needed to reach the case of size 0, which advances with
  // silence.
  const std::uint8_t* slotData = c.slotSize == 0 ? reinterpret_cast<const std::uint8_t*>("") : slot.data();
  for (Path path : Paths()) {
    ChannelFifo fifo(path);
    // The position 0xFFFFFFF0 maps to ring index 32752, so there the counter and the ring index
    // wrap within the same block.
    for (std::uint32_t position : kPositions) {
      SCOPED_TRACE(std::string(PathName(path)) + " at " + std::to_string(position));
      // Refilled for each position, since the blocks overlap in the ring and the last round's
      // samples would hide a missing write.
      for (int ch = 0; ch < MAX_ASIO_CHANNELS; ++ch) std::fill_n(fifo.RxRing(ch), FIFO_RING_SAMPLES, kMarker);
      fifo.RxWrite = position;
      fifo.RxRead = position;

      fifo.UnpackRxSlot(slotData, c.slotSize, c.inputChannels, c.samplesPerPacket,
                        c.streams ? &*c.streams : nullptr);

      // Time advances by a packet whatever the slot held, silence included. The sum wraps in 32
      // bits: 0xFFFFFFF0 + 24 is 8.
      EXPECT_EQ(fifo.RxWrite, position + c.samplesPerPacket);
      for (int ch = 0; ch < MAX_ASIO_CHANNELS; ++ch) {
        for (std::uint32_t j = 0; j < c.samplesPerPacket; ++j) {
          const std::int32_t got = fifo.RxRing(ch)[(position + j) & FIFO_RING_MASK];
          std::int32_t want = kMarker;
          // Channels past the expected list must still hold the marker: a host with 8 inputs gets
          // no silence written to channel 8.
          if (static_cast<std::size_t>(ch) < c.expected.size()) {
            const std::optional<Source>& s = c.expected[ch];
            // Samples are interleaved by frame. Frame 1, channel 2 of an 8-channel stream at 576
            // starts at byte 576 + (8 + 2) x 3 = 606.
            want = s ? Sample(slot.data() + s->blockOffset + (j * s->frameChannels + s->channel) * 3) : 0;
          }
          ASSERT_EQ(got, want) << "channel " << ch << " sample " << j;
        }
      }
      // The sample right after the block must be untouched, which catches a vector store that runs
      // past the packet.
      EXPECT_EQ(fifo.RxRing(0)[(position + c.samplesPerPacket) & FIFO_RING_MASK], kMarker);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, UnpackTest, ::testing::ValuesIn(UnpackCases()), [](const auto& info) {
  std::string name = info.param.name;
  // GoogleTest accepts only letters, digits and underscores in a test name. The names have to stay
  // distinct after this replacement.
  for (char& ch : name) {
    // isalnum is undefined for negative values, which a plain char can hold.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

TEST(ChannelFifoCodec, ReceivedBytesBecomeTheUpperThreeBytesOfTheSample) {
  const std::uint8_t slot[3] = {0x12, 0x34, 0x56};
  const wendrix::StreamStatus streams = Streams({{0, 1}});
  for (Path path : Paths()) {
    ChannelFifo fifo(path);
    // One frame per packet is no valid rate: nothing is decoded.
    fifo.UnpackRxSlot(slot, sizeof slot, 1, 1, &streams);
    EXPECT_EQ(fifo.RxWrite, 0u);
  }
  std::vector<std::uint8_t> frames(24 * 3);
  // All 24 frames carry the same three bytes, so the first and the last sample can be checked
  // against one value.
  for (std::size_t j = 0; j < 24; ++j) std::copy(slot, slot + 3, frames.begin() + j * 3);
  for (Path path : Paths()) {
    ChannelFifo fifo(path);
    fifo.UnpackRxSlot(frames.data(), 72, 1, 24, &streams);
    EXPECT_EQ(static_cast<std::uint32_t>(fifo.RxRing(0)[0]), 0x12345600u);
    EXPECT_EQ(static_cast<std::uint32_t>(fifo.RxRing(0)[23]), 0x12345600u);
  }
}

// Neither counter moves, so a null slot differs from an unusable one, which still takes up its
// packet time.
TEST(ChannelFifoCodec, NullSlotDoesNothing) {
  const wendrix::StreamStatus streams = Streams({{0, 8}});
  ChannelFifo fifo;
  fifo.UnpackRxSlot(nullptr, 576, 8, 24, &streams);
  fifo.PackTxSlot(nullptr, 576, 8, 24);
  EXPECT_EQ(fifo.RxWrite, 0u);
  EXPECT_EQ(fifo.TxRead, 0u);
}

// The vector paths agree with the plain one for every stream width from 1 to
// 20 channels, every host count up to the width, both rates and positions that
// wrap or not.
TEST(ChannelFifoCodec, VectorPathsDecodeExactlyAsThePlainOne) {
  // The plain decoder is the reference; its own output is checked against the byte layout in
  // UnpackTest.
  ChannelFifo plain(Path::Plain);
  for (Path path : Paths()) {
    // On a processor with the plain path alone there is nothing to compare, and the test passes.
    if (path == Path::Plain) continue;
    ChannelFifo vector(path);
    for (std::uint32_t samples : {24u, 48u}) {
      for (std::uint32_t width = 1; width <= 20; ++width) {
        const std::uint32_t slotSize = samples * width * 3;
        const std::vector<std::uint8_t> slot = RandomBytes(slotSize, width * 100 + samples);
        const wendrix::StreamStatus streams = Streams({{0, width}});
        for (std::int32_t kept = 1; kept <= static_cast<std::int32_t>(width); ++kept) {
          // 32744 is 24 before the ring's end: a packet of 24 ends exactly there, while one of 48
          // wraps. From 32760 both wrap.
          for (std::uint32_t position : {0u, 32744u, 32760u}) {
            // Both write counters are set together, so the two rings are filled at the same place
            // and can be compared index by index.
            plain.RxWrite = vector.RxWrite = position;
            plain.UnpackRxSlot(slot.data(), slotSize, kept, samples, &streams);
            vector.UnpackRxSlot(slot.data(), slotSize, kept, samples, &streams);
            for (int ch = 0; ch < kept; ++ch) {
              for (std::uint32_t j = 0; j < samples; ++j) {
                const std::uint32_t at = (position + j) & FIFO_RING_MASK;
                ASSERT_EQ(vector.RxRing(ch)[at], plain.RxRing(ch)[at])
                    << PathName(path) << " width " << width << " kept " << kept << " channel " << ch
                    << " sample " << j;
              }
            }
          }
        }
      }
    }
  }
}

struct PackCase {
  std::string name;
  std::uint32_t samplesPerPacket;
  std::uint32_t slotSize;
  std::int32_t outputChannels;
  // The outputs rounded up to eights, as far as whole blocks fit in the slot and at most 8 of
  // them.
  std::uint32_t blocks;  // 8-channel blocks written from the start of the slot
};

// A block is 24 bytes per sample: 576 bytes at 24 samples, 1152 at 48. A slot of 1000 bytes takes
// one block and keeps its last 424 bytes; one of 288 bytes takes none at 48 samples. The slot of
// 5184 bytes has room for nine blocks, but 64 channels fill eight.
std::vector<PackCase> PackCases() {
  return {
      {"16 outputs at 96 kHz", 48, 2304, 16, 2},
      {"2 outputs, slot of 2 channels", 48, 288, 2, 0},
      {"12 outputs take two blocks", 24, 1152, 12, 2},
      {"slot with room for one block of two", 24, 1000, 16, 1},
      {"64 outputs", 48, 9216, 64, 8},
      {"host count beyond 64", 24, 4608 + 576, 1000, 8},
      {"negative host count", 24, 576, -1, 0},
  };
}

void PrintTo(const PackCase& c, std::ostream* os) { *os << c.name; }

class PackTest : public ::testing::TestWithParam<PackCase> {};

TEST_P(PackTest, WritesWholeEightChannelBlocksThatFit) {
  const PackCase& c = GetParam();
  for (Path path : Paths()) {
    ChannelFifo fifo(path);
    std::mt19937 random(c.slotSize);
    // Random samples lie thinly over the whole ring and without gaps from 32750 to the end and
    // over the first 64. The packets of up to 48 samples at the three positions fall inside those
    // dense parts.
    for (int ch = 0; ch < MAX_ASIO_CHANNELS; ++ch) {
      for (std::uint32_t i = 0; i < FIFO_RING_SAMPLES; i += 7)
        fifo.TxRing(ch)[i] = static_cast<std::int32_t>(random());
      for (std::uint32_t i = 32750; i < FIFO_RING_SAMPLES; ++i)
        fifo.TxRing(ch)[i] = static_cast<std::int32_t>(random());
      for (std::uint32_t i = 0; i < 64; ++i) fifo.TxRing(ch)[i] = static_cast<std::int32_t>(random());
    }
    for (std::uint32_t position : kPositions) {
      SCOPED_TRACE(std::string(PathName(path)) + " at " + std::to_string(position));
      std::vector<std::uint8_t> slot(c.slotSize, kSlotMarker);
      fifo.TxRead = position;
      // Exactly one packet is queued, so the level must end at 0, also in the cases where no block
      // could be written.
      fifo.TxWrite = position + c.samplesPerPacket;

      fifo.PackTxSlot(slot.data(), c.slotSize, c.outputChannels, c.samplesPerPacket);

      EXPECT_EQ(fifo.TxRead, position + c.samplesPerPacket);
      EXPECT_EQ(fifo.TxLevel(), 0u);
      const std::uint32_t blockBytes = c.samplesPerPacket * 24;
      for (std::uint32_t i = 0; i < c.slotSize; ++i) {
        std::uint8_t want = kSlotMarker;
        // Past the blocks the slot must keep its marker: leftover bytes are neither cleared nor
        // partly filled.
        if (i < c.blocks * blockBytes) {
          // Traced with 24 samples: byte 605 is in block 1 at offset 29, so frame 1; 605 % 24 is
          // 5, so channel 8 + 1 = 9; 605 % 3 is 2, the third byte, shifted down by 24 - 16 = 8.
          const std::uint32_t block = i / blockBytes;
          const std::uint32_t j = (i % blockBytes) / 24;
          // With 12 outputs the second block also carries channels 12 to 15, taken from their
          // rings like the others.
          const std::uint32_t ch = block * 8 + (i % 24) / 3;
          const auto sample = static_cast<std::uint32_t>(fifo.TxRing(ch)[(position + j) & FIFO_RING_MASK]);
          want = static_cast<std::uint8_t>(sample >> (24 - 8 * (i % 3)));
        }
        ASSERT_EQ(slot[i], want) << "byte " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PackTest, ::testing::ValuesIn(PackCases()), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

TEST(ChannelFifoCodec, SentSampleDropsItsLowByte) {
  for (Path path : Paths()) {
    ChannelFifo fifo(path);
    // The low byte 0xA5 is above one half, so rounding would carry into the upper bytes; FF in the
    // third byte shows plain cutting.
    for (std::uint32_t j = 0; j < 24; ++j) fifo.TxRing(0)[j] = static_cast<std::int32_t>(0x7FFFFFA5);
    std::vector<std::uint8_t> slot(576);
    // TxWrite was never moved, yet the samples come out: packing reads the ring at TxRead without
    // looking at the level, which is left to the caller.
    fifo.PackTxSlot(slot.data(), 576, 1, 24);
    EXPECT_EQ(slot[0], 0x7F);
    EXPECT_EQ(slot[1], 0xFF);
    EXPECT_EQ(slot[2], 0xFF);
    EXPECT_EQ(slot[3], 0x00);  // channel 1 of the block: an empty ring
    EXPECT_EQ(slot[23 * 24 + 2], 0xFF);
  }
}

// What the host sends comes back, through a send slot read as a received one,
// with only its low byte cleared.
TEST(ChannelFifoCodec, PackedSlotDecodesToTheSentSamples) {
  // Two streams of 8 channels match the two 8-channel blocks that packing writes for 16 outputs,
  // so a send slot can be read as a received one.
  const wendrix::StreamStatus streams = Streams({{0, 8}, {1, 8}});
  for (Path path : Paths()) {
    ChannelFifo fifo(path);
    std::mt19937 random(7);
    std::array<std::vector<std::int32_t>, 16> host;
    std::array<std::int32_t*, MAX_ASIO_CHANNELS> buffers{};
    std::array<std::uint8_t, MAX_ASIO_CHANNELS> active{};
    for (int ch = 0; ch < 16; ++ch) {
      // Two halves of 48 samples lie one after the other. Half 1 is sent below, so the samples
      // expected back start at index 48.
      host[ch].resize(2 * 48);
      for (auto& s : host[ch]) s = static_cast<std::int32_t>(random());
      buffers[ch] = host[ch].data();
      active[ch] = 1;
    }
    fifo.CopyAsioToTx(buffers.data(), 48, active.data(), 1);
    std::vector<std::uint8_t> slot(16 * 48 * 3);
    fifo.PackTxSlot(slot.data(), static_cast<std::uint32_t>(slot.size()), 16, 48);
    fifo.UnpackRxSlot(slot.data(), static_cast<std::uint32_t>(slot.size()), 16, 48, &streams);
    for (int ch = 0; ch < 16; ++ch) {
      for (int j = 0; j < 48; ++j) {
        // Sending keeps the upper three bytes and receiving puts 0 below them, so clearing the low
        // byte gives the exact value.
        ASSERT_EQ(fifo.RxRing(ch)[j], host[ch][48 + j] & ~0xFF) << PathName(path) << " channel " << ch;
      }
    }
  }
}

TEST(ChannelFifoCopy, InputCopyAdvancesForAllAndWritesOnlyActiveChannels) {
  ChannelFifo fifo;
  std::vector<std::int32_t> buffer(2 * 16, -1);
  std::array<std::int32_t*, MAX_ASIO_CHANNELS> buffers{};
  std::array<std::uint8_t, MAX_ASIO_CHANNELS> active{};

  fifo.RxWrite = 32;
  // No channel is active, but the read counter still moves by 16. All channels share the counters,
  // so an inactive one must not hold them back.
  fifo.CopyRxToAsio(buffers.data(), 16, active.data(), 0);
  EXPECT_EQ(fifo.RxRead, 16u);
  EXPECT_EQ(fifo.RxLevel(), 16u);

  // Half 1 of channel 3, read across the ring's end.
  for (std::uint32_t i = 0; i < 16; ++i)
    fifo.RxRing(3)[(32760 + i) & FIFO_RING_MASK] = static_cast<std::int32_t>(i + 1);
  // The 16 samples take the last 8 places of the ring and then the first 8.
  fifo.RxRead = 32760;
  fifo.RxWrite = 32760 + 16;
  buffers[3] = buffer.data();
  active[3] = 1;
  active[4] = 1;  // active without a buffer: skipped, not written through null
  fifo.CopyRxToAsio(buffers.data(), 16, active.data(), 1);
  for (int i = 0; i < 16; ++i) {
    // Half 0 belongs to the host during this switch and must keep its -1.
    EXPECT_EQ(buffer[i], -1);
    EXPECT_EQ(buffer[16 + i], i + 1);
  }
  EXPECT_EQ(fifo.RxLevel(), 0u);
}

TEST(ChannelFifoCopy, OutputCopyFillsInactiveChannelsWithSilence) {
  ChannelFifo fifo;
  std::vector<std::int32_t> buffer(2 * 8);
  // The values number the samples, so half 1 starts at 108 and a copy from half 0 would show as
  // 100.
  for (int i = 0; i < 16; ++i) buffer[i] = 100 + i;
  std::array<const std::int32_t*, MAX_ASIO_CHANNELS> buffers{};
  std::array<std::uint8_t, MAX_ASIO_CHANNELS> active{};
  buffers[5] = buffer.data();
  active[5] = 1;
  // Old content at the ring's start stands for audio from an earlier round, which inactive
  // channels must overwrite with 0 rather than send again.
  for (int ch = 0; ch < MAX_ASIO_CHANNELS; ++ch) std::fill_n(fifo.TxRing(ch), 16, kMarker);
  // Four samples before the ring's end, so half of the 8 samples land at its start.
  fifo.TxWrite = fifo.TxRead = 32764;

  fifo.CopyAsioToTx(buffers.data(), 8, active.data(), 1);

  EXPECT_EQ(fifo.TxLevel(), 8u);
  for (std::uint32_t j = 0; j < 8; ++j) {
    const std::uint32_t at = (32764 + j) & FIFO_RING_MASK;
    EXPECT_EQ(fifo.TxRing(5)[at], static_cast<std::int32_t>(108 + j));
    EXPECT_EQ(fifo.TxRing(0)[at], 0);
    EXPECT_EQ(fifo.TxRing(63)[at], 0);
  }
  // Dropping moves the read counter without packing anything, which is how output without a free
  // send slot leaves the fifo.
  fifo.DropTx(8);
  EXPECT_EQ(fifo.TxLevel(), 0u);
}

TEST(ChannelFifoCopy, ResetEmptiesBothSidesAndSilencesEveryRing) {
  ChannelFifo fifo;
  fifo.RxWrite = 100;
  fifo.TxWrite = 50;
  // The last sample of the last channel and the first sample of the first one are the two corners,
  // so clearing that stops short at either end is noticed.
  fifo.RxRing(63)[FIFO_RING_MASK] = 1;
  fifo.TxRing(0)[0] = 1;
  fifo.Reset();
  EXPECT_EQ(fifo.RxLevel(), 0u);
  EXPECT_EQ(fifo.TxLevel(), 0u);
  EXPECT_EQ(fifo.RxWrite, 0u);
  EXPECT_EQ(fifo.RxRing(63)[FIFO_RING_MASK], 0);
  EXPECT_EQ(fifo.TxRing(0)[0], 0);
}

}  // namespace
