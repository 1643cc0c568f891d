#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DriverLog.h"
#include "DriverLogFiles.h"
#include "ScopedTestRoot.h"
#include "platform/KnownFolders.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

namespace {

using drivertest::CrLfLines;
using drivertest::LocalTimeNow;
using drivertest::LogRoot;
using drivertest::Messages;
using drivertest::ReadBytes;
using drivertest::WriteBytes;
namespace fs = std::filesystem;

[[maybe_unused]] ::testing::Environment* const logRoot = ::testing::AddGlobalTestEnvironment(new LogRoot);

class DriverLogTest : public ::testing::Test {
 protected:
  void SetUp() override { RemoveLogs(); }
  void TearDown() override { RemoveLogs(); }
  void RemoveLogs() {
    std::error_code error;
    fs::remove_all(backup_, error);
    fs::remove(path_, error);
  }

  const std::string path_ = LogFilePath();
  const std::string backup_ = path_ + ".bak";
};

TEST_F(DriverLogTest, LivesInTheDocumentsFolderForTheWholeProcess) {
  EXPECT_EQ(path_, *platform::AllUsersDocumentsFolder() + platform::PathSeparator() + "AsioKemvo.log");
#ifndef _WIN32
  const std::string root = ::getenv("KEMVO_ROOT");
  ::setenv("KEMVO_ROOT", (fs::path(root) / "elsewhere").c_str(), 1);
  EXPECT_EQ(LogFilePath(), path_);
  ::setenv("KEMVO_ROOT", root.c_str(), 1);
#endif
}

TEST_F(DriverLogTest, WritesTheLocalTimeAndTheMessageAsOneCrLfLine) {
  const std::string before = LocalTimeNow();
  WriteLog("%s: sample rate %d Hz, %u channels", "AsioTavrel", 48000, 64u);
  const std::string after = LocalTimeNow();

  const std::string bytes = ReadBytes(path_);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      bytes, match,
      std::regex(
          R"(\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\] AsioTavrel: sample rate 48000 Hz, 64 channels\r\n)")))
      << bytes;
  EXPECT_GE(match[1].str(), before);
  EXPECT_LE(match[1].str(), after);

  WriteLog("block\nof two");
  EXPECT_EQ(ReadBytes(path_).substr(bytes.size() + 22), "block\r\nof two\r\n");
}

TEST_F(DriverLogTest, CutsAMessageToItsFirst1023Characters) {
  std::string message;
  for (int i = 0; i < 2000; ++i) message += static_cast<char>('a' + i % 26);
  WriteLog("%s", message.c_str());
  WriteLog("%.1023s", message.c_str());
  const auto messages = Messages(path_);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], message.substr(0, 1023));
  EXPECT_EQ(messages[1], message.substr(0, 1023));
}

// At exactly LOG_ROTATE_BYTES the log stays; once past it, the next line first
// moves it to ".bak", replacing the older backup, and starts a new file.
TEST_F(DriverLogTest, RotatesOnceTheFileHasPassedTheLimit) {
  const std::string existing(LOG_ROTATE_BYTES, 'x');
  WriteBytes(path_, existing);
  WriteBytes(backup_, "an older generation\r\n");

  WriteLog("at the limit");
  const std::string grown = ReadBytes(path_);
  EXPECT_EQ(grown.substr(0, existing.size()), existing);
  EXPECT_TRUE(grown.ends_with("] at the limit\r\n"));
  EXPECT_EQ(ReadBytes(backup_), "an older generation\r\n");

  WriteLog("past the limit");
  EXPECT_EQ(ReadBytes(backup_), grown);
  EXPECT_EQ(Messages(path_), std::vector<std::string>{"past the limit"});
}

// The backup cannot be replaced while it is held (here: a folder that is not
// empty); the log keeps growing and every line tries again.
TEST_F(DriverLogTest, KeepsGrowingWhileTheRotationFails) {
  const std::string existing(LOG_ROTATE_BYTES + 1, 'x');
  WriteBytes(path_, existing);
  fs::create_directories(backup_);
  WriteBytes((fs::path(backup_) / "pinned").string(), "pinned");

  WriteLog("kept 1");
  WriteLog("kept 2");
  const std::string stuck = ReadBytes(path_);
  EXPECT_EQ(stuck.substr(0, existing.size()), existing);
  EXPECT_NE(stuck.find("] kept 1\r\n["), std::string::npos);
  EXPECT_TRUE(stuck.ends_with("] kept 2\r\n"));

  fs::remove_all(backup_);
  WriteLog("rotated");
  EXPECT_EQ(ReadBytes(backup_), stuck);
  EXPECT_EQ(Messages(path_), std::vector<std::string>{"rotated"});
}

TEST_F(DriverLogTest, ALineThatCannotBeWrittenIsDroppedAndTheNextOneArrives) {
  // A folder in the log's place makes the open fail.
  fs::create_directories(path_);
  WriteLog("dropped");
  fs::remove(path_);
  WriteLog("written");
  EXPECT_EQ(Messages(path_), std::vector<std::string>{"written"});
}

TEST_F(DriverLogTest, LinesOfConcurrentThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) WriteLog("thread %d line %d %0200d", t, i, t);
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::string> seen;
  const std::regex kMessage(R"(thread (\d) line (\d+) 0{199}(\d))");
  for (const auto& message : Messages(path_)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(message, match, kMessage)) << message;
    EXPECT_EQ(match[1].str(), match[3].str());
    EXPECT_TRUE(seen.insert(match[1].str() + "/" + match[2].str()).second) << message;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

#ifdef _WIN32
bool RunsUnderWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#endif

// Two host processes with the driver loaded write to the same file: their lines
// interleave, none is lost or torn.
TEST_F(DriverLogTest, ProcessesShareTheFile) {
#ifdef _WIN32
  if (RunsUnderWine()) {
    GTEST_SKIP()
        << "Wine places each write to an append-only file with a separate seek, so two processes can "
           "overwrite each other's lines there; Windows appends atomically";
  }
#endif
  constexpr int kLines = 300;
  platform::testing::ChildProcess first("driver_log_peer", {"first", std::to_string(kLines)});
  platform::testing::ChildProcess second("driver_log_peer", {"second", std::to_string(kLines)});
  ASSERT_TRUE(first.started() && second.started());
  EXPECT_EQ(first.Wait(60000), 0);
  EXPECT_EQ(second.Wait(60000), 0);

  std::set<std::string> seen;
  const std::regex kMessage(R"((first|second) line (\d+) \.{32})");
  for (const auto& message : Messages(path_)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(message, match, kMessage)) << message;
    EXPECT_TRUE(seen.insert(match[1].str() + "/" + match[2].str()).second) << message;
  }
  EXPECT_EQ(seen.size(), 2u * kLines);
}

}  // namespace
