/*
 * Writes a WAV file in one pass: the constructor puts down a header with zero sizes, each append
 * adds one byte-swapped frame after it, and closing rewinds to overwrite the header with sizes
 * worked out from the frame count. A failed write sticks, so later appends are refused and closing
 * returns false.
 */
#include "WavFile.h"

#include <cstring>

namespace kemvo::peers {

namespace {

constexpr std::uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM: 00000001-0000-0010-8000-00aa00389b71, as stored.
constexpr std::uint8_t PCM_SUBFORMAT[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Leaves room for the header, so riffSize cannot wrap in 32 bits.
constexpr std::uint64_t MAX_DATA_BYTES = 0xFFFFFFFFull - sizeof(WavHeader);

WavHeader MakeHeader(std::uint32_t channels, std::uint32_t sampleRate, std::uint32_t dataSize) {
  WavHeader h{};
  std::memcpy(h.riff, "RIFF", 4);
  // Leaves out the 8 bytes of riff and riffSize: one stereo frame gives 6 + 68 - 8 = 66.
  h.riffSize = dataSize + sizeof(WavHeader) - 8;
  std::memcpy(h.wave, "WAVE", 4);
  std::memcpy(h.fmt, "fmt ", 4);
  h.fmtSize = 40;
  h.formatTag = WAVE_FORMAT_EXTENSIBLE;
  h.channels = static_cast<std::uint16_t>(channels);
  h.sampleRate = sampleRate;
  h.blockAlign = static_cast<std::uint16_t>(channels * 3);
  h.byteRate = sampleRate * h.blockAlign;
  h.bitsPerSample = 24;
  h.extensionSize = 22;
  h.validBits = 24;
  h.channelMask = 0;  // channels carry no speaker positions
  std::memcpy(h.subFormat, PCM_SUBFORMAT, sizeof(PCM_SUBFORMAT));
  std::memcpy(h.data, "data", 4);
  h.dataSize = dataSize;
  return h;
}

}  // namespace

WavWriter::WavWriter(const std::string& path, std::uint32_t channels_, std::uint32_t sampleRate_)
    : channels(channels_), sampleRate(sampleRate_) {
  file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  const WavHeader header = MakeHeader(channels, sampleRate, 0);
  failed = std::fwrite(&header, sizeof(header), 1, file) != 1;
}

WavWriter::~WavWriter() { Close(); }

bool WavWriter::AppendL24(std::span<const std::uint8_t> frame) {
  if (file == nullptr || failed || frame.size() != channels * 3u) return false;
  // WAV samples are little-endian.
  std::uint8_t little[3 * 256];
  // The buffer holds 256 channels. A full file is refused without setting failed, so Close can
  // still succeed.
  if (frame.size() > sizeof(little) || (frames + 1) * frame.size() > MAX_DATA_BYTES) return false;
  for (std::size_t i = 0; i + 2 < frame.size(); i += 3) {
    little[i] = frame[i + 2];
    little[i + 1] = frame[i + 1];
    little[i + 2] = frame[i];
  }
  // Written as one item, so a short write counts as failure and frames counts whole frames only.
  failed = std::fwrite(little, frame.size(), 1, file) != 1;
  if (!failed) ++frames;
  return !failed;
}

bool WavWriter::Close() {
  if (file == nullptr) return !failed;
  const WavHeader header =
      MakeHeader(channels, sampleRate, static_cast<std::uint32_t>(frames * channels * 3));
  failed = failed || std::fseek(file, 0, SEEK_SET) != 0 || std::fwrite(&header, sizeof(header), 1, file) != 1;
  // fclose comes first in the expression so that it runs even after an earlier failure.
  failed = std::fclose(file) != 0 || failed;
  file = nullptr;
  return !failed;
}

}  // namespace kemvo::peers
