// The driver-facing headers stay free of Linux headers, so that a Windows
// implementation over the real kit can take their place.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

TEST(HeaderRules, DriverFacingHeadersIncludeOnlyStandardAndOwnHeaders) {
  const std::regex include(R"(^\s*#\s*include\s*[<"]([^>"]+)[>"])");
  const std::regex allowed(R"(^(kplat/[A-Za-z]+\.h|WendrixStatus\.h|cstddef|cstdint)$)");
  int headers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(KPLAT_INCLUDE_DIR)) {
    ++headers;
    std::ifstream file(entry.path());
    std::string line;
    while (std::getline(file, line)) {
      std::smatch match;
      if (std::regex_search(line, match, include)) {
        EXPECT_TRUE(std::regex_match(match[1].str(), allowed))
            << entry.path().filename() << " includes " << match[1];
      }
    }
  }
  EXPECT_GE(headers, 15);
}

}  // namespace
