#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "ScopedTestRoot.h"
#include "platform/Process.h"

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

// A fresh folder outside every real place, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("kemvo-driver-log-" + std::to_string(platform::CurrentProcessId()) + "-" +
             std::to_string(++counter));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The lines of a file written in text mode, without their CR LF. Empty when a
// line does not end in CR LF or holds a lone CR or LF.
inline std::optional<std::vector<std::string>> CrLfLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) return std::nullopt;
    std::string line = bytes.substr(start, end - start);
    if (line.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    lines.push_back(std::move(line));
    start = end + 2;
  }
  return lines;
}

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
