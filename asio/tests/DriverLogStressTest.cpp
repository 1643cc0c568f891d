/*
 * Fills the driver log to just short of its rotation limit, lets sixteen threads write past it at
 * once, then reads the backup and the current file and accounts for each line by thread and line
 * number. The set of these pairs exposes a line written twice, its final size one that was lost.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DriverLog.h"
#include "DriverLogFiles.h"

namespace {

using drivertest::CrLfLines;
using drivertest::ReadBytes;
using drivertest::WriteBytes;

[[maybe_unused]] ::testing::Environment* const logRoot =
    ::testing::AddGlobalTestEnvironment(new drivertest::LogRoot);

// Threads cross the rotation limit together: every line lands whole, in the
// backup or in the new file, and none is lost.
TEST(DriverLogStress, ThreadsAcrossARotation) {
  constexpr int kThreads = 16;
  constexpr int kLines = 300;
  const std::string path = LogFilePath();
  // A written line takes 243 bytes with its CR LF, so the 100000 bytes left fill up after about
  // 411 of the 4800 lines: both files get some.
  const std::string head(LOG_ROTATE_BYTES - 100000, 'x');
  WriteBytes(path, head + "\r\n");

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) WriteLog("thread %02d line %03d %0200d", t, i, t);
    });
  }
  for (auto& thread : threads) thread.join();

  const std::string backup = ReadBytes(path + ".bak");
  ASSERT_TRUE(backup.starts_with(head + "\r\n"));
  const auto before = CrLfLines(backup.substr(head.size() + 2));
  const auto after = CrLfLines(ReadBytes(path));
  ASSERT_TRUE(before && after);
  EXPECT_FALSE(before->empty());
  EXPECT_FALSE(after->empty());

  // Thread 7 padded to 200 digits ends in 198 zeros and 07.
  const std::regex kLine(R"(\[[-: 0-9]{19}\] thread (\d\d) line (\d{3}) 0{198}(\d\d))");
  std::set<std::string> seen;
  for (const auto* lines : {&*before, &*after}) {
    for (const auto& line : *lines) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
      EXPECT_EQ(match[1].str(), match[3].str());
      EXPECT_TRUE(seen.insert(match[1].str() + "/" + match[2].str()).second) << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".bak");
}

}  // namespace
