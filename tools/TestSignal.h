#pragma once
// The peers' test signal: every 24-bit sample names its channel and its place in
// time, so a receiver can tell a right sample from one of another channel, a
// stale one, a repeated one or silence, without knowing the chain's delay.
//
// The sample of channel c at index n is a 20-bit code, (n * A + c * B + C) mod
// 2^20, sign-extended to 24 bits (a noise-like signal at about -24 dBFS). A is
// odd, so the code of a known channel gives n back (mod 2^20, about 21 s at
// 48 kHz). A frame of zeros is silence: no frame of the signal is all zeros,
// since the channels' codes differ.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kemvo::peers {

inline constexpr std::uint32_t SIGNAL_CODE_BITS = 20;
inline constexpr std::uint32_t SIGNAL_PERIOD = 1u << SIGNAL_CODE_BITS;
inline constexpr std::size_t L24_BYTES = 3;

// The 24-bit sample (two's complement in the low 24 bits) of channel at index.
std::uint32_t SignalSample(std::uint32_t channel, std::uint32_t index);

// The index (mod SIGNAL_PERIOD) whose sample on channel is sample; nothing when
// no index gives it (the top bits are no sign extension of the code).
std::optional<std::uint32_t> SignalIndex(std::uint32_t channel, std::uint32_t sample);

// Writes frames [firstIndex, firstIndex + frames) of channels
// [firstChannel, firstChannel + channels) as interleaved L24 big-endian.
void WriteSignalL24(std::uint32_t firstChannel, std::uint32_t channels, std::uint32_t firstIndex,
                    std::uint32_t frames, std::span<std::uint8_t> out);

std::uint32_t ReadL24(const std::uint8_t* bytes);

// Follows received frames of consecutive channels against the signal. Before
// the first frame of signal, silence is the chain filling up; after it every
// frame must be the next index, or silence in its place (a lost packet).
class SignalChecker {
 public:
  struct Counts {
    std::uint64_t samplesCompared = 0;  // samples of non-silent frames
    std::uint64_t sampleErrors = 0;     // samples not equal to the signal
    std::uint64_t skips = 0;            // frames later than the next one: audio went missing
    std::uint64_t repeats = 0;          // frames of audio already delivered: stale or repeated
    std::uint64_t silentFrames = 0;     // silent frames after the signal began
    std::uint64_t leadingSilentFrames = 0;
  };

  SignalChecker(std::uint32_t firstChannel, std::uint32_t channels);

  // One frame: channels L24 big-endian samples. Returns the signal index the
  // frame carries, nothing for silence.
  std::optional<std::uint32_t> Frame(std::span<const std::uint8_t> frame);

  const Counts& Result() const { return counts; }
  std::uint32_t Channels() const { return channels; }

 private:
  std::uint32_t Mismatches(std::span<const std::uint8_t> frame, std::uint32_t index) const;

  std::uint32_t firstChannel;
  std::uint32_t channels;
  bool started = false;
  std::uint32_t expected = 0;
  std::uint32_t newest = 0;  // index of the last frame of signal
  Counts counts;
};

}  // namespace kemvo::peers
