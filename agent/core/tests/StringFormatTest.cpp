/*
 * Checks that StringFormat gives the printf result as a std::string of whatever length, and a
 * fixed error text when formatting fails. Compile-time checks pin down that the format has to be a
 * literal, while text from elsewhere can only be an argument.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <type_traits>

#include "StringFormat.h"

namespace {

TEST(StringFormat, FormatsTheArgumentListsOfTheAgent) {
  EXPECT_EQ(StringFormat("Sample rate changed to: %d", 96000), "Sample rate changed to: 96000");
  EXPECT_EQ(StringFormat("Channels changed to: %d (Requested limit: %d)", 16, 64),
            "Channels changed to: 16 (Requested limit: 64)");
  EXPECT_EQ(StringFormat("GetAdaptersAddresses failed: %lu", 4294967295UL),
            "GetAdaptersAddresses failed: 4294967295");
  EXPECT_EQ(StringFormat("Stream request (%s) received for IP %s (ID: %d)", "activate", "239.69.1.7", 7),
            "Stream request (activate) received for IP 239.69.1.7 (ID: 7)");
  EXPECT_EQ(StringFormat("Role changed to 'owned'. Manager: %s (%s), Mcast Base: %s", "Desk", "10.0.0.2",
                         "239.69.1.0"),
            "Role changed to 'owned'. Manager: Desk (10.0.0.2), Mcast Base: 239.69.1.0");
}

// Only a literal is a format: a text that arrives at run time cannot be one.
static_assert(std::is_constructible_v<FormatLiteral, const char (&)[3]>);
static_assert(!std::is_constructible_v<FormatLiteral, std::string>);
// A literal decays to this type, so accepting it would also let the result of c_str() through as a
// format.
static_assert(!std::is_constructible_v<FormatLiteral, const char*>);

TEST(StringFormat, ATextFromOutsideIsPrintedNeverObeyed) {
  // Taken as a format, this would read arguments that were not passed, and %n would write through
  // one.
  const std::string managerName = "%s%s%n %x";
  EXPECT_EQ(StringFormat("Manager Name updated: %s", managerName.c_str()), "Manager Name updated: %s%s%n %x");
}

TEST(StringFormat, ReturnsLongTextsWhole) {
  std::string text(100000, 'a');
  // Varying letters at every 997th place make a lost or repeated piece visible, which a run of
  // equal characters would hide.
  for (std::size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>('b' + i % 20);
  const std::string result = StringFormat("<%s|%d>", text.c_str(), -5);
  EXPECT_EQ(result, "<" + text + "|-5>");
  // The 100000 characters plus "<", "|", "-5" and ">".
  EXPECT_EQ(result.size(), 100005u);
}

TEST(StringFormat, AnEmptyResultIsAnEmptyString) {
  EXPECT_EQ(StringFormat(""), "");
  EXPECT_EQ(StringFormat("%s", ""), "");
  // A precision of 0 prints no character of the argument.
  EXPECT_EQ(StringFormat("%.0s", "hidden"), "");
}

TEST(StringFormat, AFormatThatCannotBeMeasuredGivesTheErrorText) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows C runtime formats these without reporting an error";
#else
  // Half of a surrogate pair is no character by itself, so its conversion to bytes fails.
  const wchar_t unpaired[] = {0xD800, 0};
  EXPECT_EQ(StringFormat("%ls", unpaired), "Error formatting string");
  EXPECT_EQ(StringFormat("50%"), "Error formatting string");
  // A text of INT_MAX characters leaves no room for its terminating zero.
  EXPECT_EQ(StringFormat("%2147483647d", 1), "Error formatting string");
#endif
}

}  // namespace
