#include "SampleCodec24.h"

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

// Whether samples positions from position stay inside a ring without wrapping
// and come in whole vector steps of 4.
bool FitsVector(std::uint32_t position, std::uint32_t samples) {
  return samples % 4 == 0 && (position & FIFO_RING_MASK) + samples <= FIFO_RING_SAMPLES;
}

// Four frames by four channels at a time: each 16-byte load takes one frame's
// 12 bytes of four channels, a byte shuffle makes them four samples, and a 4x4
// transpose turns frames into channels. The load starts 4 bytes early (inside
// the same frame) except for channel 0, where it runs 4 bytes past the group and
// so needs frames of at least 6 channels to stay inside the frame.
__attribute__((target("ssse3"))) void DecodeVector(const std::uint8_t* block, std::size_t frameBytes,
                                                   int channels, std::uint32_t samples, std::int32_t* rings,
                                                   std::size_t ringStride, std::uint32_t position) {
  const __m128i forward = _mm_setr_epi8(-128, 2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9);
  const __m128i backward = _mm_setr_epi8(-128, 6, 5, 4, -128, 9, 8, 7, -128, 12, 11, 10, -128, 15, 14, 13);
  const std::uint32_t start = position & FIFO_RING_MASK;
  const bool wideFrames = frameBytes >= 16;
  int c0 = 0;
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
  DecodePlain(block, frameBytes, c0, channels, samples, rings, ringStride, position);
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

#endif

}  // namespace

Path BestPath() {
#ifdef KEMVO_CODEC_VECTOR
  if (__builtin_cpu_supports("ssse3")) return Path::Vector;
#endif
  return Path::Plain;
}

void Decode(Path path, const std::uint8_t* block, std::size_t frameBytes, int channels, std::uint32_t samples,
            std::int32_t* rings, std::size_t ringStride, std::uint32_t position) {
#ifdef KEMVO_CODEC_VECTOR
  if (path == Path::Vector && FitsVector(position, samples)) {
    DecodeVector(block, frameBytes, channels, samples, rings, ringStride, position);
    return;
  }
#endif
  (void)path;
  DecodePlain(block, frameBytes, 0, channels, samples, rings, ringStride, position);
}

void Encode8(Path path, const std::int32_t* rings, std::size_t ringStride, std::uint32_t position,
             std::uint32_t samples, std::uint8_t* block) {
#ifdef KEMVO_CODEC_VECTOR
  if (path == Path::Vector && FitsVector(position, samples)) {
    Encode8Vector(rings, ringStride, position, samples, block);
    return;
  }
#endif
  (void)path;
  Encode8Plain(rings, ringStride, position, samples, block);
}

}  // namespace codec24
