#include "TestSignal.h"

#include <algorithm>

namespace kemvo::peers {

namespace {

constexpr std::uint32_t CODE_MASK = SIGNAL_PERIOD - 1;
constexpr std::uint32_t SIGN_BIT = 1u << (SIGNAL_CODE_BITS - 1);
constexpr std::uint32_t EXTENSION = 0xFFFFFFu & ~CODE_MASK;
constexpr std::uint32_t STEP = 0x5D1B5;  // odd: invertible mod 2^20
constexpr std::uint32_t CHANNEL_STEP = 0x3A7F1;
constexpr std::uint32_t OFFSET = 0x12345;

// Inverse of an odd number mod 2^32 by Newton's iteration (each step doubles the right bits).
constexpr std::uint32_t Inverse(std::uint32_t odd) {
  std::uint32_t x = odd;
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}
constexpr std::uint32_t STEP_INVERSE = Inverse(STEP);
static_assert(((STEP * STEP_INVERSE) & CODE_MASK) == 1);

}  // namespace

std::uint32_t SignalSample(std::uint32_t channel, std::uint32_t index) {
  const std::uint32_t code = (index * STEP + channel * CHANNEL_STEP + OFFSET) & CODE_MASK;
  return (code & SIGN_BIT) != 0 ? code | EXTENSION : code;
}

std::optional<std::uint32_t> SignalIndex(std::uint32_t channel, std::uint32_t sample) {
  const std::uint32_t code = sample & CODE_MASK;
  const std::uint32_t top = sample & EXTENSION;
  if (top != ((code & SIGN_BIT) != 0 ? EXTENSION : 0)) return std::nullopt;
  return ((code - channel * CHANNEL_STEP - OFFSET) * STEP_INVERSE) & CODE_MASK;
}

std::uint32_t ReadL24(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 16 | static_cast<std::uint32_t>(bytes[1]) << 8 | bytes[2];
}

void WriteSignalL24(std::uint32_t firstChannel, std::uint32_t channels, std::uint32_t firstIndex,
                    std::uint32_t frames, std::span<std::uint8_t> out) {
  std::size_t at = 0;
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      const std::uint32_t sample = SignalSample(firstChannel + c, firstIndex + f);
      out[at++] = static_cast<std::uint8_t>(sample >> 16);
      out[at++] = static_cast<std::uint8_t>(sample >> 8);
      out[at++] = static_cast<std::uint8_t>(sample);
    }
  }
}

std::uint32_t SignalChecker::Mismatches(std::span<const std::uint8_t> frame, std::uint32_t index) const {
  std::uint32_t mismatches = 0;
  for (std::uint32_t c = 0; c < channels; ++c) {
    if (ReadL24(&frame[c * L24_BYTES]) != SignalSample(firstChannel + c, index)) ++mismatches;
  }
  return mismatches;
}

SignalChecker::SignalChecker(std::uint32_t firstChannel_, std::uint32_t channels_)
    : firstChannel(firstChannel_), channels(channels_) {}

std::optional<std::uint32_t> SignalChecker::Frame(std::span<const std::uint8_t> frame) {
  bool silent = true;
  for (std::uint8_t byte : frame) silent = silent && byte == 0;
  if (silent) {
    ++(started ? counts.silentFrames : counts.leadingSilentFrames);
    if (started) expected = (expected + 1) & CODE_MASK;
    return std::nullopt;
  }
  // The frame is the next one unless another index explains it better: a
  // wrong sample counts as an error, not as a jump.
  std::uint32_t index = expected;
  std::uint32_t errors = started ? Mismatches(frame, expected) : channels + 1;
  if (errors > 0) {
    if (const auto dated = SignalIndex(firstChannel, ReadL24(frame.data()))) {
      const std::uint32_t datedErrors = Mismatches(frame, *dated);
      if (datedErrors < errors) {
        index = *dated;
        errors = datedErrors;
      }
    }
  }
  if (started && index != expected) {
    // Audio already delivered is a repeat; anything later is a skip in time,
    // also audio that resumes late behind silence the chain put in. The
    // distance is taken in the signal's period, as a signed 20-bit number.
    const std::uint32_t beyondNewest = (index - newest) & CODE_MASK;
    ++((beyondNewest & SIGN_BIT) == 0 && beyondNewest != 0 ? counts.skips : counts.repeats);
  }
  started = true;
  counts.sampleErrors += std::min(errors, channels);
  counts.samplesCompared += channels;
  expected = (index + 1) & CODE_MASK;
  newest = index;
  return index;
}

}  // namespace kemvo::peers
