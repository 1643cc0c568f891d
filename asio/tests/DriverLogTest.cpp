/*
 * Checks where the driver log lives, where a message is cut and that lines stay whole when threads
 * or processes write together. The tests write through WriteLog or a peer program, then read the
 * file back with Messages, filtered by their own tag. Where writers compete, a set of writer and
 * line number exposes repeats and losses.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DriverLog.h"
#include "DriverLogFiles.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

namespace {

using drivertest::LogRoot;
using drivertest::Messages;
namespace fs = std::filesystem;

[[maybe_unused]] ::testing::Environment* const logRoot = ::testing::AddGlobalTestEnvironment(new LogRoot);

// Must run inside a test, as current_test_info() is null outside one. The fixture's member
// initialisers meet this, since a fixture is built anew for its running test.
std::string UniqueTag() {
  std::string tag = "[";
  tag.append(::testing::UnitTest::GetInstance()->current_test_info()->name()).append(" ");
  // Process ids repeat across runs (under Wine at once), so a random number joins it.
  tag.append(std::to_string(platform::CurrentProcessId())).append(" ");
  return tag.append(std::to_string(std::random_device{}())).append("]");
}

// WriteLog writes the real log, which on Windows other test programs may write
// at the same time: each test looks only at the lines that carry its own tag.
class DriverLogTest : public ::testing::Test {
 protected:
  const std::string path_ = LogFilePath();
  const std::string tag_ = UniqueTag();
};

TEST_F(DriverLogTest, LivesInTheDocumentsFolderForTheWholeProcess) {
  EXPECT_EQ(path_, *platform::AllUsersDocumentsFolder() + platform::PathSeparator() + "AsioKemvo.log");
#ifndef _WIN32
  // Copied into a string, because setenv may invalidate the pointer that getenv returned and the
  // value is needed again to restore the variable.
  const std::string root = ::getenv("KEMVO_ROOT");
  ::setenv("KEMVO_ROOT", (fs::path(root) / "elsewhere").c_str(), 1);
  EXPECT_EQ(LogFilePath(), path_);
  ::setenv("KEMVO_ROOT", root.c_str(), 1);
#endif
}

TEST_F(DriverLogTest, CutsAMessageToItsFirst1023Characters) {
  std::string message = tag_;
  for (int i = 0; message.size() < 2000; ++i) message += static_cast<char>('a' + i % 26);
  WriteLog("%s", message.c_str());
  // Here the precision cuts the text to 1023 characters beforehand, so this message just fits and
  // must equal the one that the log cut itself.
  WriteLog("%.1023s", message.c_str());
  const auto messages = Messages(path_, tag_);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], message.substr(0, 1023));
  EXPECT_EQ(messages[1], message.substr(0, 1023));
}

TEST_F(DriverLogTest, LinesOfConcurrentThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) WriteLog("%s thread %d line %d %0200d", tag_.c_str(), t, i, t);
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::string> seen;
  // Thread 3 padded to 200 digits gives 199 zeros and a 3. The number stands at both ends of the
  // message, so a line pieced together from two threads shows up as a mismatch.
  const std::regex kMessage(R"(\[.*\] thread (\d) line (\d+) 0{199}(\d))");
  for (const auto& message : Messages(path_, tag_)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(message, match, kMessage)) << message;
    EXPECT_EQ(match[1].str(), match[3].str());
    EXPECT_TRUE(seen.insert(match[1].str() + "/" + match[2].str()).second) << message;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

#ifdef _WIN32
bool RunsUnderWine() {
  // Wine's ntdll exports wine_get_version and the one of Windows does not. GetModuleHandleA adds
  // no reference, so there is nothing to free.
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
  // Tag and name travel as one argument despite the spaces: the peer exits with 64 unless it gets
  // exactly two.
  platform::testing::ChildProcess first("driver_log_peer", {tag_ + " first", std::to_string(kLines)});
  platform::testing::ChildProcess second("driver_log_peer", {tag_ + " second", std::to_string(kLines)});
  ASSERT_TRUE(first.started() && second.started());
  // Both peers must have ended before the file is read, or lines still to come would count as
  // lost.
  EXPECT_EQ(first.Wait(60000), 0);
  EXPECT_EQ(second.Wait(60000), 0);

  std::set<std::string> seen;
  const std::regex kMessage(R"(\[.*\] (first|second) line (\d+) \.{32})");
  for (const auto& message : Messages(path_, tag_)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(message, match, kMessage)) << message;
    EXPECT_TRUE(seen.insert(match[1].str() + "/" + match[2].str()).second) << message;
  }
  EXPECT_EQ(seen.size(), 2u * kLines);
}

}  // namespace
