#pragma once
// Framing of a control connection's byte stream into lines ended by "\n".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Characters trimmed from both ends of a received line.
inline constexpr std::string_view WHITESPACE = " \n\r\t\f\v";

// The longest line a connection accepts, without its "\n". A peer that sends
// more without a line end would otherwise grow the receive buffer without bound.
inline constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;

// A copy of text without leading and trailing WHITESPACE; "" when nothing else is left.
std::string Trim(std::string_view text);

class LineFramer {
 public:
  // Adds bytes received from the peer.
  void Append(const char* data, std::size_t size);

  // The next complete line, without its "\n"; nothing while no whole line is
  // buffered or once a line has passed MAX_LINE_BYTES.
  std::optional<std::string> NextLine();

  // True once a line longer than MAX_LINE_BYTES was seen; the connection must end.
  bool Overflowed() const { return overflowed; }

 private:
  std::string pending;
  // Bytes of `pending` already known to hold no "\n", so a long line is scanned once.
  std::size_t scanned = 0;
  bool overflowed = false;
};
