#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ScopedTestRoot.h"
#include "TestFiles.h"

namespace drivertest {

// The log path is fixed at its first use in a process, so the whole program
// shares one root.
class LogRoot : public ::testing::Environment {
 public:
  void SetUp() override { root_ = std::make_unique<platform::testing::ScopedTestRoot>(); }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<platform::testing::ScopedTestRoot> root_;
};

using platform::testing::CrLfLines;
using platform::testing::ReadBytes;
using platform::testing::TempFolder;
using platform::testing::WriteBytes;

inline std::string LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  return text;
}

// The messages of the log's lines that hold tag (all lines when it is empty),
// each checked for its timestamp.
inline std::vector<std::string> Messages(const std::string& path, const std::string& tag = "") {
  static const std::regex kStampedLine(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (.*))");
  const auto lines = CrLfLines(ReadBytes(path));
  EXPECT_TRUE(lines) << path;
  std::vector<std::string> messages;
  for (const auto& line : lines.value_or(std::vector<std::string>{})) {
    if (line.find(tag) == std::string::npos) continue;
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, kStampedLine)) << line;
    messages.push_back(match[1].str());
  }
  return messages;
}

}  // namespace drivertest
