/*
 * Collects received bytes and hands them out line by line; one overlong line sets a lasting
 * overflow state in which both methods do nothing.
 */
#include "LineFramer.h"

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(WHITESPACE);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(WHITESPACE);
  return std::string(text.substr(first, last - first + 1));
}

void LineFramer::Append(const char* data, std::size_t size) {
  if (overflowed) return;
  pending.append(data, size);
}

std::optional<std::string> LineFramer::NextLine() {
  if (overflowed) return std::nullopt;
  const auto end = pending.find('\n', scanned);
  if (end == std::string::npos) {
    scanned = pending.size();
    if (pending.size() > MAX_LINE_BYTES) overflowed = true;
    return std::nullopt;
  }
  // end equals the line's length: 65536 bytes still pass, 65537 overflow, even with the line feed
  // present.
  if (end > MAX_LINE_BYTES) {
    overflowed = true;
    return std::nullopt;
  }
  std::string line = pending.substr(0, end);
  pending.erase(0, end + 1);
  scanned = 0;
  return line;
}
