#include "SampleCodec24.h"

#include <algorithm>

#include "ChannelFifo.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KEMVO_CODEC_VECTOR 1
#endif

namespace codec24 {
namespace {

constexpr std::size_t kEncodeFrameBytes = 8 * 3;

std::int32_t DecodeSample(const std::uint8_t* p) {
  return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                   (std::uint32_t{p[2]} << 8));
}

void EncodeSample(std::int32_t sample, std::uint8_t* p) {
  const auto u = static_cast<std::uint32_t>(sample);
  p[0] = static_cast<std::uint8_t>(u >> 24);
  p[1] = static_cast<std::uint8_t>(u >> 16);
  p[2] = static_cast<std::uint8_t>(u >> 8);
}

void DecodePlain(const std::uint8_t* block, std::size_t frameBytes, int firstChannel, int channels,
                 std::uint32_t samples, std::int32_t* rings, std::size_t ringStride, std::uint32_t position) {
  for (int c = firstChannel; c < channels; ++c) {
    std::int32_t* ring = rings + static_cast<std::size_t>(c) * ringStride;
    const std::uint8_t* p = block + static_cast<std::size_t>(c) * 3;
    for (std::uint32_t j = 0; j < samples; ++j, p += frameBytes) {
      ring[(position + j) & FIFO_RING_MASK] = DecodeSample(p);
    }
  }
}

void Encode8Plain(const std::int32_t* rings, std::size_t ringStride, std::uint32_t position,
                  std::uint32_t samples, std::uint8_t* block) {
  for (std::uint32_t j = 0; j < samples; ++j) {
    const std::uint32_t index = (position + j) & FIFO_RING_MASK;
    for (std::size_t c = 0; c < 8; ++c) {
      EncodeSample(rings[c * ringStride + index], block + j * kEncodeFrameBytes + c * 3);
    }
  }
}

#ifdef KEMVO_CODEC_VECTOR

// Four frames by four channels at a time: each 16-byte load takes one frame's
// 12 bytes of four channels, a byte shuffle makes them four samples, and a 4x4
// transpose turns frames into channels. The load starts 4 bytes early (inside
// the same frame) except for channel 0, where it runs 4 bytes past the group and
// so needs frames of at least 6 channels to stay inside the frame. Returns the
// first channel left undone.
__attribute__((target("ssse3"))) int DecodeVector(const std::uint8_t* block, std::size_t frameBytes,
                                                  int firstChannel, int channels, std::uint32_t samples,
                                                  std::int32_t* rings, std::size_t ringStride,
                                                  std::uint32_t position) {
  const __m128i forward = _mm_setr_epi8(-128, 2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9);
  const __m128i backward = _mm_setr_epi8(-128, 6, 5, 4, -128, 9, 8, 7, -128, 12, 11, 10, -128, 15, 14, 13);
  const std::uint32_t start = position & FIFO_RING_MASK;
  const bool wideFrames = frameBytes >= 16;
  int c0 = firstChannel;
  for (; c0 + 4 <= channels && (c0 > 0 || wideFrames); c0 += 4) {
    const std::uint8_t* src = block + static_cast<std::size_t>(c0) * 3 - (c0 > 0 ? 4 : 0);
    const __m128i shuffle = c0 > 0 ? backward : forward;
    std::int32_t* out = rings + static_cast<std::size_t>(c0) * ringStride + start;
    for (std::uint32_t j = 0; j < samples; j += 4) {
      const std::uint8_t* row = src + j * frameBytes;
      const __m128i f0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)), shuffle);
      const __m128i f1 =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + frameBytes)), shuffle);
      const __m128i f2 =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * frameBytes)), shuffle);
      const __m128i f3 =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 3 * frameBytes)), shuffle);
      const __m128i t0 = _mm_unpacklo_epi32(f0, f1);
      const __m128i t1 = _mm_unpackhi_epi32(f0, f1);
      const __m128i t2 = _mm_unpacklo_epi32(f2, f3);
      const __m128i t3 = _mm_unpackhi_epi32(f2, f3);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_unpacklo_epi64(t0, t2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + ringStride + j), _mm_unpackhi_epi64(t0, t2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * ringStride + j), _mm_unpacklo_epi64(t1, t3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * ringStride + j), _mm_unpackhi_epi64(t1, t3));
    }
  }
  return c0;
}

// Four samples of eight channels at a time: two 4x4 transposes turn channels
// into frames, byte shuffles keep bytes 3, 2, 1 of each sample, and each
// 24-byte frame is written as 16 + 8 bytes, exactly its own.
__attribute__((target("ssse3"))) void Encode8Vector(const std::int32_t* rings, std::size_t ringStride,
                                                    std::uint32_t position, std::uint32_t samples,
                                                    std::uint8_t* block) {
  const __m128i head = _mm_setr_epi8(3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13, -128, -128, -128, -128);
  const __m128i middle =
      _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 3, 2, 1, 7);
  const __m128i tail =
      _mm_setr_epi8(6, 5, 11, 10, 9, 15, 14, 13, -128, -128, -128, -128, -128, -128, -128, -128);
  const std::int32_t* in = rings + (position & FIFO_RING_MASK);
  for (std::uint32_t j = 0; j < samples; j += 4) {
    __m128i frames[2][4];
    for (std::size_t half = 0; half < 2; ++half) {
      const std::int32_t* base = in + half * 4 * ringStride + j;
      const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base));
      const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + ringStride));
      const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + 2 * ringStride));
      const __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + 3 * ringStride));
      const __m128i t0 = _mm_unpacklo_epi32(a0, a1);
      const __m128i t1 = _mm_unpackhi_epi32(a0, a1);
      const __m128i t2 = _mm_unpacklo_epi32(a2, a3);
      const __m128i t3 = _mm_unpackhi_epi32(a2, a3);
      frames[half][0] = _mm_unpacklo_epi64(t0, t2);
      frames[half][1] = _mm_unpackhi_epi64(t0, t2);
      frames[half][2] = _mm_unpacklo_epi64(t1, t3);
      frames[half][3] = _mm_unpackhi_epi64(t1, t3);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t* out = block + (j + k) * kEncodeFrameBytes;
      const __m128i first =
          _mm_or_si128(_mm_shuffle_epi8(frames[0][k], head), _mm_shuffle_epi8(frames[1][k], middle));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(frames[1][k], tail));
    }
  }
}

// Transposes 4x4 samples in each 128-bit lane: element i of lane l of out[k]
// is element k of lane l of in[i].
__attribute__((target("avx2"))) inline void Transpose4(const __m256i in[4], __m256i out[4]) {
  const __m256i t0 = _mm256_unpacklo_epi32(in[0], in[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(in[0], in[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(in[2], in[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(in[2], in[3]);
  out[0] = _mm256_unpacklo_epi64(t0, t2);
  out[1] = _mm256_unpackhi_epi64(t0, t2);
  out[2] = _mm256_unpacklo_epi64(t1, t3);
  out[3] = _mm256_unpackhi_epi64(t1, t3);
}

// The 16 bytes at p in lane 0 and those at p + distance in lane 1.
__attribute__((target("avx2"))) inline __m256i LanePair(const std::uint8_t* p, std::size_t distance) {
  const __m256i first = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  const __m256i second =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + distance)));
  return _mm256_blend_epi32(first, second, 0xF0);
}

// Eight frames by eight channels at a time. Lane 0 takes frame k and lane 1
// frame k + 4 (16-byte loads of bytes 0-15 for channels 0-3 and bytes 8-23 for
// channels 4-7, all inside the group), a byte shuffle makes samples of them,
// and a lane-wise transpose then leaves each channel's eight samples in order.
// Returns the first channel left undone.
__attribute__((target("avx2"))) int DecodeWide(const std::uint8_t* block, std::size_t frameBytes,
                                               int channels, std::uint32_t samples, std::int32_t* rings,
                                               std::size_t ringStride, std::uint32_t position) {
  const __m256i low = _mm256_setr_epi8(-128, 2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9,  //
                                       -128, 2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9);
  const __m256i high = _mm256_setr_epi8(-128, 6, 5, 4, -128, 9, 8, 7, -128, 12, 11, 10, -128, 15, 14, 13,  //
                                        -128, 6, 5, 4, -128, 9, 8, 7, -128, 12, 11, 10, -128, 15, 14, 13);
  const std::uint32_t start = position & FIFO_RING_MASK;
  int c0 = 0;
  for (; c0 + 8 <= channels; c0 += 8) {
    const std::uint8_t* group = block + static_cast<std::size_t>(c0) * 3;
    std::int32_t* out = rings + static_cast<std::size_t>(c0) * ringStride + start;
    for (std::uint32_t j = 0; j < samples; j += 8) {
      __m256i first[4];
      __m256i second[4];
      for (std::size_t k = 0; k < 4; ++k) {
        const std::uint8_t* p = group + (j + k) * frameBytes;
        first[k] = _mm256_shuffle_epi8(LanePair(p, 4 * frameBytes), low);
        second[k] = _mm256_shuffle_epi8(LanePair(p + 8, 4 * frameBytes), high);
      }
      __m256i firstOut[4];
      __m256i secondOut[4];
      Transpose4(first, firstOut);
      Transpose4(second, secondOut);
      for (std::size_t c = 0; c < 4; ++c) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c * ringStride + j), firstOut[c]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + (c + 4) * ringStride + j), secondOut[c]);
      }
    }
  }
  return c0;
}

// Writes one 24-byte frame from its two packed halves (12 bytes each at the
// start of head and tail). The 16-byte stores reach 4 bytes into the next
// frame, which the next frame's store then overwrites; the last frame of a run
// is written as bytes 0-15 and 8-23 instead, so nothing past it is touched.
__attribute__((target("avx2"))) inline void StoreFrame(std::uint8_t* out, __m128i head, __m128i tail,
                                                       bool last) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), head);
  if (!last) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), tail);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_alignr_epi8(tail, _mm_slli_si128(head, 4), 12));
  }
}

// Eight samples of eight channels at a time: lane-wise transposes of channels
// 0-3 and 4-7 give each frame's two halves (samples k and k+4 in the two
// lanes), and a byte shuffle keeps bytes 3, 2, 1 of each sample.
__attribute__((target("avx2"))) void Encode8Wide(const std::int32_t* rings, std::size_t ringStride,
                                                 std::uint32_t position, std::uint32_t samples,
                                                 std::uint8_t* block) {
  const __m256i pack = _mm256_setr_epi8(3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13, -128, -128, -128, -128,  //
                                        3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13, -128, -128, -128, -128);
  const std::int32_t* in = rings + (position & FIFO_RING_MASK);
  for (std::uint32_t j = 0; j < samples; j += 8) {
    __m256i channels[8];
    for (std::size_t c = 0; c < 8; ++c)
      channels[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + c * ringStride + j));
    __m256i heads[4];
    __m256i tails[4];
    Transpose4(channels, heads);
    Transpose4(channels + 4, tails);
    for (std::size_t k = 0; k < 4; ++k) {
      heads[k] = _mm256_shuffle_epi8(heads[k], pack);
      tails[k] = _mm256_shuffle_epi8(tails[k], pack);
    }
    std::uint8_t* out = block + j * kEncodeFrameBytes;
    for (std::size_t k = 0; k < 4; ++k) {
      StoreFrame(out + k * kEncodeFrameBytes, _mm256_castsi256_si128(heads[k]),
                 _mm256_castsi256_si128(tails[k]), false);
    }
    const bool lastGroup = j + 8 == samples;
    for (std::size_t k = 0; k < 4; ++k) {
      StoreFrame(out + (k + 4) * kEncodeFrameBytes, _mm256_extracti128_si256(heads[k], 1),
                 _mm256_extracti128_si256(tails[k], 1), lastGroup && k == 3);
    }
  }
}

#endif

// Calls run(first, position, count) for the one or two runs of samples that
// lie inside the rings without wrapping: first counts samples from the start.
template <typename Run>
void ForEachRun(std::uint32_t position, std::uint32_t samples, Run run) {
  const std::uint32_t start = position & FIFO_RING_MASK;
  const std::uint32_t first = std::min(samples, FIFO_RING_SAMPLES - start);
  run(0, start, first);
  if (first < samples) run(first, 0, samples - first);
}

}  // namespace

bool Supported(Path path) {
#ifdef KEMVO_CODEC_VECTOR
  if (path == Path::Wide) return __builtin_cpu_supports("avx2");
  if (path == Path::Vector) return __builtin_cpu_supports("ssse3");
#endif
  return path == Path::Plain;
}

Path BestPath() {
  for (Path path : {Path::Wide, Path::Vector}) {
    if (Supported(path)) return path;
  }
  return Path::Plain;
}

void Decode(Path path, const std::uint8_t* block, std::size_t frameBytes, int channels, std::uint32_t samples,
            std::int32_t* rings, std::size_t ringStride, std::uint32_t position) {
  ForEachRun(position, samples, [&](std::uint32_t first, std::uint32_t at, std::uint32_t count) {
    const std::uint8_t* frames = block + first * frameBytes;
    int done = 0;
#ifdef KEMVO_CODEC_VECTOR
    if (path == Path::Wide && count % 8 == 0)
      done = DecodeWide(frames, frameBytes, channels, count, rings, ringStride, at);
    if (path != Path::Plain && count % 4 == 0)
      done = DecodeVector(frames, frameBytes, done, channels, count, rings, ringStride, at);
#endif
    DecodePlain(frames, frameBytes, done, channels, count, rings, ringStride, at);
  });
  (void)path;
}

void Encode8(Path path, const std::int32_t* rings, std::size_t ringStride, std::uint32_t position,
             std::uint32_t samples, std::uint8_t* block) {
  ForEachRun(position, samples, [&](std::uint32_t first, std::uint32_t at, std::uint32_t count) {
    std::uint8_t* frames = block + first * kEncodeFrameBytes;
#ifdef KEMVO_CODEC_VECTOR
    if (path == Path::Wide && count % 8 == 0) return Encode8Wide(rings, ringStride, at, count, frames);
    if (path != Path::Plain && count % 4 == 0) return Encode8Vector(rings, ringStride, at, count, frames);
#endif
    Encode8Plain(rings, ringStride, at, count, frames);
  });
  (void)path;
}

}  // namespace codec24
