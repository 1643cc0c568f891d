#include "Utf8Text.h"

#include <cstdint>

namespace {

bool IsContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The byte count of the character a lead byte starts; 1 for what is no lead byte.
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string TruncateUtf8(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // Find the start of the character that the limit falls into (at most three
  // continuation bytes back) and cut before it when it does not end by the limit.
  // Bytes that are not UTF-8 are cut where the limit falls.
  std::size_t start = maxBytes;
  for (int step = 0; step < 3 && start > 0 && IsContinuationByte(static_cast<unsigned char>(text[start]));
       ++step) {
    --start;
  }
  const std::size_t length = SequenceLength(static_cast<unsigned char>(text[start]));
  const bool cutsCharacter = start < maxBytes && start + length > maxBytes;
  return std::string(text.substr(0, cutsCharacter ? start : maxBytes));
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = SequenceLength(lead);
    if (length == 1) {
      if (lead >= 0x80) return false;  // a continuation byte, or 0xF8 and above
      ++i;
      continue;
    }
    if (i + length > text.size()) return false;
    std::uint32_t code = lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (!IsContinuationByte(next)) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}
