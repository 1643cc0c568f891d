#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogFiles.h"
#include "Logger.h"

namespace logtest {

constexpr std::size_t kPaddingChars = 150;

// Threads log numbered lines; long messages make a torn line likely if the lock
// did not cover the whole line.
inline void LogFromManyThreads(Logger& logger, int threads, int linesPerThread) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&logger, t, linesPerThread] {
      const std::string padding(kPaddingChars, static_cast<char>('a' + t));
      for (int i = 0; i < linesPerThread; ++i) {
        logger.Log(LOG_INFO, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + padding,
                   "Threads.cpp", t);
      }
    });
  }
  for (auto& worker : workers) worker.join();
}

// Each line of the file is one whole line of one caller; with seen, no line twice.
inline void ExpectWholeLines(const std::string& path, std::set<std::string>* seen) {
  static const std::regex kLine(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[INFO\] \[Threads\.cpp:(\d+)\] thread (\d+) line (\d+) ([a-z]+))");
  const auto lines = CrLfLines(ReadBytes(path));
  ASSERT_TRUE(lines) << path;
  EXPECT_FALSE(lines->empty()) << path;
  for (const auto& line : *lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
    EXPECT_EQ(match[1].str(), match[2].str());
    EXPECT_EQ(match[4].str(), std::string(kPaddingChars, static_cast<char>('a' + std::stoi(match[2].str()))));
    if (seen != nullptr) {
      EXPECT_TRUE(seen->insert(match[2].str() + "/" + match[3].str()).second) << line;
    }
  }
}

}  // namespace logtest
