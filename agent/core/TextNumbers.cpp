/*
 * Parses a leading int by hand from a view that needs no terminating zero, with overflow reported
 * as no value.
 */
#include "TextNumbers.h"

#include <climits>
#include <cstdint>

namespace {

bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<int> ParseLeadingInt(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && IsCSpace(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  const std::size_t digitsStart = pos;
  std::int64_t magnitude = 0;
  // Negated in 64 bits, INT_MIN fits: "-2147483648" is accepted, "2147483648" is not.
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT_MIN) : INT_MAX;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    magnitude = magnitude * 10 + (text[pos] - '0');
    // Checked after each digit, so magnitude stays far below the 64-bit limit however long the
    // text is.
    if (magnitude > limit) return std::nullopt;
    ++pos;
  }
  if (pos == digitsStart) return std::nullopt;
  return static_cast<int>(negative ? -magnitude : magnitude);
}
