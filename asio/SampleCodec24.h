#pragma once
// The 24-bit sample codec between ring-slot blocks and the per-channel FIFO
// rings. A block is a run of frames; a frame holds one 3-byte big-endian
// sample per channel. A host sample is an int32 with the 24-bit sample in its
// upper three bytes: received bytes b0 b1 b2 become (b0 << 24) | (b1 << 16) |
// (b2 << 8), and a sent sample gives its bytes 3, 2, 1.
//
// The callers bound every argument: each block lies inside its slot, each ring
// has FIFO_RING_SAMPLES samples, and channel numbers stay below the rings
// there are. The vector paths (SSSE3, and AVX2 for whole groups of 8
// channels; chosen at run time) give the same bytes as the plain one and never
// load or store outside the block or the rings.

#include <cstddef>
#include <cstdint>

namespace codec24 {

enum class Path { Plain, Vector, Wide };

// Whether this processor can run the path.
bool Supported(Path path);
// The widest path this processor has.
Path BestPath();

// Decodes channels 0..channels-1 of samples frames (frameBytes apart) into the
// rings ring(0) .. ring(channels-1) at sample positions position ..
// position+samples-1, each taken modulo the ring size. ring(c) is
// rings + c * ringStride.
void Decode(Path path, const std::uint8_t* block, std::size_t frameBytes, int channels, std::uint32_t samples,
            std::int32_t* rings, std::size_t ringStride, std::uint32_t position);

// Encodes samples frames of 8 channels (24 bytes each) from the rings ring(0)
// .. ring(7) at sample positions position .. position+samples-1.
void Encode8(Path path, const std::int32_t* rings, std::size_t ringStride, std::uint32_t position,
             std::uint32_t samples, std::uint8_t* block);

}  // namespace codec24
