#include "Utf8Text.h"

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
