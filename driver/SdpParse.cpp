/*
 * Walks the text once, cuts it into lines at '\n' and fills one SdpFields from the lines whose
 * prefix it knows. Lines and fields travel as pointer and length, so the readers stop at a length
 * and need no terminator. A field whose line is absent or incomplete keeps its zero.
 * SamplesPerPacketOf stands apart and turns a rate and a packet time into a sample count.
 */
#include "SdpParse.h"

namespace wendrix {
namespace {

// Kept in 64 bits so that a value already at the limit can be multiplied by 10 and compared before
// it is narrowed.
constexpr std::int64_t kInt32Max = 0x7FFFFFFF;
constexpr std::uint32_t kRtpmapCopyLimit = 255;
constexpr std::uint32_t kFieldLimit = 31;

struct Span {
  const char* Data;
  std::uint32_t Length;
};

// The length is tested before each character, so a line shorter than the prefix fails without a
// read past its end. `prefixLength` is written on a match only.
bool StartsWith(Span line, const char* prefix, std::uint32_t* prefixLength) {
  std::uint32_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= line.Length || line.Data[i] != prefix[i]) return false;
  }
  *prefixLength = i;
  return true;
}

// `from` must not exceed the line's length, or the unsigned length wraps; an equal value gives an
// empty span.
Span Rest(Span line, std::uint32_t from) { return {line.Data + from, line.Length - from}; }

// A longer field is cut to its first 31 characters, not refused.
Span CutToField(Span span) { return {span.Data, span.Length < kFieldLimit ? span.Length : kFieldLimit}; }

// A number made of the field's digits alone: "4 8" reads as 48 and "\r" is skipped.
std::int32_t ReadDigits(Span field) {
  std::int64_t value = 0;
  for (std::uint32_t i = 0; i < field.Length; ++i) {
    const char c = field.Data[i];
    // A minus sign is skipped like any other character, so the result is never negative; a field
    // without digits gives 0.
    if (c < '0' || c > '9') continue;
    value = value * 10 + (c - '0');
    if (value > kInt32Max) value = kInt32Max;
  }
  return static_cast<std::int32_t>(value);
}

// Index of the first `c` at or after `from`, or `span.Length`.
std::uint32_t Find(Span span, char c, std::uint32_t from) {
  while (from < span.Length && span.Data[from] != c) ++from;
  return from;
}

// "98 L24/48000/8": payload type, rate and channel count, or nothing at all.
void ReadRtpmap(Span line, SdpFields* fields) {
  // A separator beyond the first 255 characters counts as missing.
  const Span copy{line.Data, line.Length < kRtpmapCopyLimit ? line.Length : kRtpmapCopyLimit};
  const std::uint32_t colon = Find(copy, ':', 0);
  if (colon == copy.Length) return;
  const std::uint32_t space = Find(copy, ' ', colon + 1);
  if (space == copy.Length) return;
  const std::uint32_t slash1 = Find(copy, '/', space + 1);
  if (slash1 == copy.Length) return;
  const std::uint32_t slash2 = Find(copy, '/', slash1 + 1);
  // No field has been written up to here, so "98 L24/48000" without a channel count changes
  // nothing.
  if (slash2 == copy.Length) return;
  // In "a=rtpmap:98 L24/48000/8" the colon is at 8 and the space at 11, which leaves the two
  // characters "98".
  fields->PayloadType = ReadDigits(CutToField({copy.Data + colon + 1, space - colon - 1}));
  fields->SampleRate = ReadDigits(CutToField({copy.Data + slash1 + 1, slash2 - slash1 - 1}));
  fields->Channels = ReadDigits(CutToField(Rest(copy, slash2 + 1)));
  fields->RtpmapFound = 1;
}

// Dotted address in host order; digits wrap per octet, anything else or a
// fourth '.' ends it ("239.69.1.21/32" gives 239.69.1.21).
std::uint32_t ReadAddress(Span text) {
  const Span field = CutToField(text);
  std::uint32_t address = 0;
  std::uint32_t octet = 0;
  int dots = 0;
  for (std::uint32_t i = 0; i < field.Length; ++i) {
    const char c = field.Data[i];
    if (c >= '0' && c <= '9') {
      octet = (octet * 10 + static_cast<std::uint32_t>(c - '0')) % 256;
    } else if (c == '.' && dots < 3) {
      // The first three octets land at shifts 24, 16 and 8, and the last is added on return. A
      // short "239.69" therefore gives 239.0.0.69.
      address |= octet << (24 - 8 * dots);
      octet = 0;
      ++dots;
    } else {
      break;
    }
  }
  return address | octet;
}

// Milliseconds with up to three decimals, as microseconds ("0.500" gives 500).
std::int32_t ReadPacketTime(Span text) {
  const Span field = CutToField(text);
  std::int64_t whole = 0;
  std::int64_t fraction = 0;
  int decimals = -1;  // -1 until the '.'
  static constexpr std::int64_t kDecimalWeight[3] = {100, 10, 1};
  for (std::uint32_t i = 0; i < field.Length; ++i) {
    const char c = field.Data[i];
    if (c == '.') {
      // Further dots are ignored, so "1.2.5" reads as 1.25 and gives 1250.
      if (decimals < 0) decimals = 0;
    } else if (c >= '0' && c <= '9') {
      if (decimals < 0) {
        whole = whole * 10 + (c - '0');
        if (whole > kInt32Max) whole = kInt32Max;
      } else if (decimals < 3) {
        // The weight follows the decimal's place: "0.12" gives 100 + 20 = 120, and a fourth
        // decimal is dropped.
        fraction += (c - '0') * kDecimalWeight[decimals++];
      }
    } else {
      break;
    }
  }
  const std::int64_t us = whole * 1000 + fraction;
  return static_cast<std::int32_t>(us > kInt32Max ? kInt32Max : us);
}

void ScanLine(Span line, SdpFields* fields) {
  std::uint32_t prefix = 0;
  if (StartsWith(line, "a=rtpmap:", &prefix)) {
    // ReadRtpmap gets the whole line because it looks for the colon itself.
    ReadRtpmap(line, fields);
  } else if (StartsWith(line, "s=", &prefix)) {
    fields->SessionNameText = line.Data + prefix;
    fields->SessionNameLength = line.Length - prefix;
  } else if (StartsWith(line, "c=IN IP4 ", &prefix)) {
    fields->ConnectionAddress = ReadAddress(Rest(line, prefix));
  } else if (StartsWith(line, "a=ptime:", &prefix)) {
    fields->PacketTimeUs = ReadPacketTime(Rest(line, prefix));
  }
}

}  // namespace

SdpFields ScanSdp(const char* text) {
  SdpFields fields{};
  if (text == nullptr) return fields;
  const char* p = text;
  while (*p != '\0') {
    std::uint32_t length = 0;
    while (p[length] != '\0' && p[length] != '\n') ++length;
    ScanLine({p, length}, &fields);
    p += length;
    // Steps over the line end only, never the NUL, so a last line without '\n' is scanned and the
    // loop still stops.
    if (*p == '\n') ++p;
  }
  return fields;
}

std::int32_t SamplesPerPacketOf(std::int32_t sampleRate, std::int32_t packetTimeUs) {
  // The division truncates towards zero: 48000 at 1000 us gives 48, 44100 at 1000 us gives 44.
  const std::int64_t samples = static_cast<std::int64_t>(sampleRate) * packetTimeUs / 1000000;
  if (samples > kInt32Max) return static_cast<std::int32_t>(kInt32Max);
  if (samples < -kInt32Max) return static_cast<std::int32_t>(-kInt32Max);
  return static_cast<std::int32_t>(samples);
}

}  // namespace wendrix
