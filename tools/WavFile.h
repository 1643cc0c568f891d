#pragma once
// A WAV file written as audio arrives: 24-bit PCM in WAVE_FORMAT_EXTENSIBLE
// (more than two channels), the sizes filled in when it closes. RIFF sizes are
// 32-bit, so a file stops taking frames once its data would pass 4 GiB.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace kemvo::peers {

// The header as it lies in the file: RIFF, the 40-byte fmt chunk, the data chunk's header.
struct WavHeader {
  char riff[4];
  std::uint32_t riffSize;
  char wave[4];
  char fmt[4];
  std::uint32_t fmtSize;
  std::uint16_t formatTag;
  std::uint16_t channels;
  std::uint32_t sampleRate;
  std::uint32_t byteRate;
  std::uint16_t blockAlign;
  std::uint16_t bitsPerSample;
  std::uint16_t extensionSize;
  std::uint16_t validBits;
  std::uint32_t channelMask;
  std::uint8_t subFormat[16];
  char data[4];
  std::uint32_t dataSize;
};
static_assert(sizeof(WavHeader) == 68);

class WavWriter {
 public:
  WavWriter(const std::string& path, std::uint32_t channels, std::uint32_t sampleRate);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool Ok() const { return file != nullptr; }
  // One frame of channels L24 big-endian samples; false once the file is full or failed.
  bool AppendL24(std::span<const std::uint8_t> frame);
  std::uint64_t Frames() const { return frames; }
  // Writes the sizes and closes; true when every write went through.
  bool Close();

 private:
  std::FILE* file = nullptr;
  std::uint32_t channels;
  std::uint32_t sampleRate;
  std::uint64_t frames = 0;
  bool failed = false;
};

}  // namespace kemvo::peers
