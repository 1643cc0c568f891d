/*
 * Checks the UTF-8 helpers with tables of byte strings: cutting a text to a byte limit, telling
 * valid encodings from invalid ones, and filling fixed-size text fields, where the cut has to
 * leave room for the terminator.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "AppConfig.h"
#include "Utf8Text.h"

namespace {

// The limit counts bytes, not characters; what is printed when the row fails.
struct CutCase {
  const char* what;
  std::string text;
  std::size_t maxBytes;
  std::string expected;
};

TEST(Utf8Text, CutsOnlyAtCharacterBoundaries) {
  const std::string e = "\xC3\xA9";             // é, 2 bytes
  const std::string euro = "\xE2\x82\xAC";      // €, 3 bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // 𝄞, 4 bytes
  // With "a" and the 3-byte euro sign, a limit of 3 would keep only two of its bytes, so the cut
  // moves back to 1; a limit of 4 keeps it whole.
  const CutCase cases[] = {
      {"fits", "abc", 3, "abc"},
      {"ascii cut", "abcdef", 4, "abcd"},
      {"before a 2-byte character", "abc" + e, 4, "abc"},
      {"after a 2-byte character", "ab" + e + "x", 4, "ab" + e},
      {"inside a 3-byte character, first byte kept", "a" + euro, 2, "a"},
      {"inside a 3-byte character, two bytes kept", "a" + euro, 3, "a"},
      {"whole 3-byte character", "a" + euro + "b", 4, "a" + euro},
      {"inside a 4-byte character", "ab" + clef, 5, "ab"},
      {"whole 4-byte character", clef + clef, 4, clef},
      {"zero bytes", e, 0, ""},
      {"stray continuation bytes cut at the limit", std::string("a\x80\x80\x80\x80\x80"), 3, "a\x80\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateUtf8(c.text, c.maxBytes), c.expected) << c.what;
}

TEST(Utf8Text, ValidityOfEncodings) {
  // The rows near the limits decode to forbidden values: ED A0 80 would be U+D800 and F4 90 80 80
  // would be U+110000.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"10.0.0.7", true},
      {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", true},
      {"\x80", false},                  // continuation without a lead
      {"\xC3", false},                  // lead without its continuation
      {"\xC3(", false},                 // lead followed by no continuation
      {"\xC0\xAF", false},              // overlong "/"
      {"\xE0\x80\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},          // a surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
      {"\xFF", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(IsValidUtf8(text), valid) << text;
}

TEST(Utf8Text, TextFieldsAreCutAndZeroFilled) {
  char field[8];
  // Filled with a visible byte first, so any position that SetTextField leaves unwritten shows up.
  std::memset(field, 'z', sizeof field);
  SetTextField(field,
               "123456"
               "\xC3\xA9");  // 8 bytes; 7 fit, but that splits the é
  EXPECT_STREQ(field, "123456");
  EXPECT_EQ(field[6], '\0');
  EXPECT_EQ(field[7], '\0');
  SetTextField(field, "ab");
  EXPECT_STREQ(field, "ab");
  // The shorter text must also clear the old "3456" behind it.
  for (int i = 2; i < 8; ++i) EXPECT_EQ(field[i], '\0');
}

}  // namespace
