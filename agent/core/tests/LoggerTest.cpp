/*
 * Checks what Logger writes to its file and to standard output, comparing raw bytes so that line
 * ends count too. A test usually calls Init with a path and a size threshold, logs a few lines and
 * reads the file back, often after Close or after the logger has left its scope. The fixture
 * supplies a folder for these files. A logger that was never given a path writes to the Documents
 * folder instead, and the tests for that case look there.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "LogFiles.h"
#include "Logger.h"
#include "ScopedTestRoot.h"
#include "platform/KnownFolders.h"
#include "platform/Process.h"

namespace {

using logtest::CrLfLines;
using logtest::ReadBytes;
using logtest::WriteBytes;
namespace fs = std::filesystem;

// Uses the same layout as the log's time stamp. With the year first and each field padded with
// zeros, comparing two such texts also compares their times.
std::string LocalTimeNow() {
  const std::time_t now = std::time(nullptr);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  return text;
}

std::string DocumentsFile(const std::string& name) {
  return *platform::AllUsersDocumentsFolder() + platform::PathSeparator() + name;
}

// Members are built in the order they are declared: path_ needs folder_, and backup_ needs path_,
// so this order has to stay.
class LoggerTest : public ::testing::Test {
 protected:
  platform::testing::ScopedTestRoot root_;
  logtest::TempFolder folder_;
  const std::string path_ = folder_.File("agent.log");
  const std::string backup_ = path_ + ".bak";
};

TEST_F(LoggerTest, WritesTimestampLevelSourceAndMessageAsOneCrLfLine) {
  Logger logger;
  logger.Init(path_, Logger::kDefaultMaxSize);
  ::testing::internal::CaptureStdout();
  // The second may change during the call, so the stamp is checked against a reading before it and
  // one after it, with equality allowed at both ends.
  const std::string before = LocalTimeNow();
  logger.Log(LOG_WARN, "Sample rate changed to: 96000", "C:\\src\\agent\\core\\Commands.cpp", 412);
  const std::string after = LocalTimeNow();
  const std::string console = ::testing::internal::GetCapturedStdout();

  // The logger is still open here, so the line has to be in the file by the time Log returns.
  const std::string bytes = ReadBytes(path_);
  std::smatch match;
  // regex_match has to cover the whole file, so a single extra byte before or after the line fails
  // the test.
  ASSERT_TRUE(std::regex_match(bytes, match,
                               std::regex(R"(\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\] \[WARN\] )"
                                          R"(\[Commands\.cpp:412\] Sample rate changed to: 96000\r\n)")))
      << bytes;
  EXPECT_GE(match[1].str(), before);
  EXPECT_LE(match[1].str(), after);
  // Standard output gets the same line with a plain line feed.
  EXPECT_EQ(console, bytes.substr(0, bytes.size() - 2) + "\n");
}

TEST_F(LoggerTest, StoresEveryLineFeedOfAMessageAsCrLf) {
  {
    Logger logger;
    logger.Init(path_, Logger::kDefaultMaxSize);
    logger.Log(LOG_INFO, "first\nsecond", "a.cpp", 1);
  }
  const std::string bytes = ReadBytes(path_);
  EXPECT_NE(bytes.find("] first\r\nsecond\r\n"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("\n\n"), std::string::npos);
}

TEST_F(LoggerTest, NamesEachLevelAndUnknownValues) {
  // The levels are given as numbers, so a reordered enum fails here just as a changed name does.
  const std::vector<std::pair<int, std::string>> cases = {{0, "INFO"},  {1, "WARN"},    {2, "ERROR"},
                                                          {3, "DEBUG"}, {7, "UNKNOWN"}, {-1, "UNKNOWN"}};
  {
    Logger logger;
    logger.Init(path_, Logger::kDefaultMaxSize);
    for (const auto& [level, text] : cases) logger.Log(static_cast<LogLevel>(level), "m", "a.cpp", 1);
  }
  const auto lines = CrLfLines(ReadBytes(path_));
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), cases.size());
  // The pattern begins at the bracket that closes the time stamp, which leaves the changing time
  // out of the comparison.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NE((*lines)[i].find("] [" + cases[i].second + "] [a.cpp:1] m"), std::string::npos)
        << "level " << cases[i].first << ": " << (*lines)[i];
  }
}

TEST_F(LoggerTest, KeepsTheSourceFileNameAfterTheLastSeparator) {
  // Slash and backslash both separate on each platform, and the last of either kind decides:
  // "agent/core\\SapListener.cpp" is cut at the backslash, "agent\\core/TcpServer.cpp" at the
  // slash. With a separator at the very end, the name is empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\build\\agent\\core\\NetworkManager.cpp", "NetworkManager.cpp"},
      {"/home/dev/kemvo/agent/app/Agent_Main.cpp", "Agent_Main.cpp"},
      {"agent/core\\SapListener.cpp", "SapListener.cpp"},
      {"agent\\core/TcpServer.cpp", "TcpServer.cpp"},
      {"Plain.cpp", "Plain.cpp"},
      {"agent/core/", ""},
  };
  {
    Logger logger;
    logger.Init(path_, Logger::kDefaultMaxSize);
    for (const auto& source : cases) logger.Log(LOG_INFO, "m", source.first.c_str(), 77);
  }
  const auto lines = CrLfLines(ReadBytes(path_));
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NE((*lines)[i].find("] [INFO] [" + cases[i].second + ":77] m"), std::string::npos)
        << cases[i].first << ": " << (*lines)[i];
  }
}

TEST_F(LoggerTest, PlacesOnlyNamesWithoutADrivePathInTheDocumentsFolder) {
  const std::string documents = *platform::AllUsersDocumentsFolder() + platform::PathSeparator();
  // A drive path is kept as it is. The other names get the folder put in front unchanged, even one
  // that starts with two backslashes; outside Windows a path starting with a slash is kept as
  // well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Logs\\KemvoAgent.log", "C:\\Logs\\KemvoAgent.log"},
      {"D:\\x.log", "D:\\x.log"},
      {"KemvoAgent.log", documents + "KemvoAgent.log"},
      {"logs\\agent.log", documents + "logs\\agent.log"},
      {"\\\\server\\share\\agent.log", documents + "\\\\server\\share\\agent.log"},
#ifndef _WIN32
      {"/var/log/kemvo/agent.log", "/var/log/kemvo/agent.log"},
#endif
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(ResolveLogPath(name), expected) << name;
}

// The file passes to its backup when a line finds it longer than maxSize: at
// exactly maxSize bytes it stays.
TEST_F(LoggerTest, RotatesOnlyOnceTheFileIsLongerThanMaxSize) {
  struct Case {
    std::size_t existing;
    bool rotates;
  };
  for (const Case c : {Case{1000, false}, Case{1001, true}}) {
    SCOPED_TRACE(c.existing);
    // Both rounds use the same folder, so a backup of one must not count for the other. When there
    // is no backup, remove does nothing.
    fs::remove(backup_);
    const std::string existing(c.existing, 'x');
    WriteBytes(path_, existing);
    Logger logger;
    logger.Init(path_, 1000);
    logger.Log(LOG_INFO, "next", "a.cpp", 1);
    logger.Close();

    const std::string current = ReadBytes(path_);
    if (c.rotates) {
      // The length is checked before the new line is written: the 1001 old bytes move as a whole,
      // and the line becomes the first of a new file.
      EXPECT_EQ(ReadBytes(backup_), existing);
      const auto lines = CrLfLines(current);
      ASSERT_TRUE(lines);
      ASSERT_EQ(lines->size(), 1u);
      EXPECT_NE(lines->front().find("] next"), std::string::npos);
    } else {
      // The new line itself takes the file past 1000 bytes, yet nothing moves until another line
      // comes.
      EXPECT_FALSE(fs::exists(backup_));
      EXPECT_EQ(current.substr(0, existing.size()), existing);
      EXPECT_GT(current.size(), existing.size());
    }
  }
}

TEST_F(LoggerTest, RotationKeepsOneBackupGeneration) {
  WriteBytes(backup_, "an older generation\r\n");
  Logger logger;
  logger.Init(path_, 100);
  // Each line is 47 bytes, so every fourth line finds the file past 100 bytes:
  // lines 1-3 go to the backup, then lines 4-6 replace them there.
  for (int i = 1; i <= 8; ++i) logger.Log(LOG_INFO, "line " + std::to_string(i), "a.cpp", 1);
  logger.Close();

  const auto backup = CrLfLines(ReadBytes(backup_));
  const auto current = CrLfLines(ReadBytes(path_));
  ASSERT_TRUE(backup && current);
  ASSERT_EQ(backup->size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*backup)[i].ends_with("] line " + std::to_string(i + 4))) << i;
  ASSERT_EQ(current->size(), 2u);
  EXPECT_TRUE((*current)[0].ends_with("] line 7"));
  EXPECT_TRUE((*current)[1].ends_with("] line 8"));
  // Counts the entries of the folder: the log and its one backup, with no further generation or
  // temporary file beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path_).parent_path()), fs::directory_iterator()),
            2);
}

// When the log cannot be renamed, its lines stay: the logger keeps appending and
// tries again with the next line.
TEST_F(LoggerTest, KeepsTheLogWhenItCannotBeRenamed) {
  // 120 bytes are already past the threshold of 100, so each of the following Log calls attempts a
  // rotation.
  const std::string existing(120, 'x');
  WriteBytes(path_, existing);
  // A folder that is not empty can be neither deleted as a file nor replaced by one.
  fs::create_directories(backup_);
  WriteBytes((fs::path(backup_) / "pinned").string(), "pinned");

  Logger logger;
  logger.Init(path_, 100);
  logger.Log(LOG_INFO, "kept 1", "a.cpp", 1);
  logger.Log(LOG_INFO, "kept 2", "a.cpp", 2);
  // Taken before the obstacle goes away; the backup later has to match these bytes exactly, both
  // kept lines included.
  const std::string stuck = ReadBytes(path_);
  EXPECT_EQ(stuck.substr(0, existing.size()), existing);
  EXPECT_NE(stuck.find("] kept 1\r\n"), std::string::npos);
  EXPECT_NE(stuck.find("] kept 2\r\n"), std::string::npos);

  // With the folder gone, the next line finds the file still too long, and this time the move
  // succeeds.
  fs::remove_all(backup_);
  logger.Log(LOG_INFO, "after", "a.cpp", 3);
  logger.Close();
  EXPECT_EQ(ReadBytes(backup_), stuck);
  const auto current = CrLfLines(ReadBytes(path_));
  ASSERT_TRUE(current);
  ASSERT_EQ(current->size(), 1u);
  EXPECT_NE(current->front().find("] after"), std::string::npos);
}

// The Documents folder is private to the test on Linux; on Windows every test
// program shares it, so the tests that use it look only at lines with their tag.
std::string UniqueTag() {
  // current_test_info() is null outside a running test, so this may only be called from within
  // one.
  std::string tag = "[";
  tag.append(::testing::UnitTest::GetInstance()->current_test_info()->name()).append(" ");
  // Process ids repeat across runs (under Wine at once), so a random number joins it.
  tag.append(std::to_string(platform::CurrentProcessId())).append(" ");
  return tag.append(std::to_string(std::random_device{}())).append("]");
}

// Before any Init the log opens "KemvoAgent.log" in the Documents folder with the
// 5 MiB threshold.
TEST_F(LoggerTest, LogBeforeInitUsesTheDefaults) {
  const std::string path = DocumentsFile("KemvoAgent.log");
  const std::string tag = UniqueTag();
  {
    Logger logger;
    logger.Log(LOG_INFO, tag + " default file", "a.cpp", 1);
  }
  // Searches for the tagged line instead of comparing the whole file, which may hold lines of
  // others.
  EXPECT_NE(ReadBytes(path).find("] [INFO] [a.cpp:1] " + tag + " default file\r\n"), std::string::npos);

#ifndef _WIN32
  // 0x500000 is 5242880 bytes, exactly 5 MiB. The first line finds the file at the threshold and
  // is appended; that takes it past the threshold, so the second line moves it to the backup. This
  // overwrites the log, so it is left out where the folder is shared.
  const std::string existing(0x500000, 'x');
  WriteBytes(path, existing);
  {
    Logger logger;
    logger.Log(LOG_INFO, "at the threshold", "a.cpp", 1);
    EXPECT_FALSE(fs::exists(path + ".bak"));
    logger.Log(LOG_INFO, "past it", "a.cpp", 2);
  }
  EXPECT_EQ(ReadBytes(path + ".bak").substr(0, existing.size()), existing);
  const auto current = CrLfLines(ReadBytes(path));
  ASSERT_TRUE(current);
  ASSERT_EQ(current->size(), 1u);
  EXPECT_NE(current->front().find("] past it"), std::string::npos);
#endif
}

TEST_F(LoggerTest, LogAfterCloseReachesOnlyTheConsole) {
  Logger logger;
  logger.Init(path_, Logger::kDefaultMaxSize);
  logger.Log(LOG_INFO, "while open", "a.cpp", 1);
  // A closed logger differs from one that was never initialized: the latter opens its default file
  // at the first Log, while this one must leave files alone.
  logger.Close();
  const std::string written = ReadBytes(path_);

  ::testing::internal::CaptureStdout();
  logger.Log(LOG_INFO, "after close", "a.cpp", 2);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("] after close\n"), std::string::npos);
  EXPECT_EQ(ReadBytes(path_), written);

  // Nor is the file opened again.
  fs::remove(path_);
  logger.Log(LOG_INFO, "still closed", "a.cpp", 3);
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(LoggerTest, InitAgainMovesTheLogToTheNewFile) {
  const std::string second = folder_.File("second.log");
  Logger logger;
  logger.Init(path_, Logger::kDefaultMaxSize);
  logger.Log(LOG_INFO, "to the first", "a.cpp", 1);
  // No Close comes before this Init, so Init itself has to let go of the first file and leave its
  // content as it is.
  logger.Init(second, Logger::kDefaultMaxSize);
  logger.Log(LOG_INFO, "to the second", "a.cpp", 2);
  logger.Close();
  EXPECT_NE(ReadBytes(path_).find("] to the first\r\n"), std::string::npos);
  EXPECT_NE(ReadBytes(second).find("] to the second\r\n"), std::string::npos);
  EXPECT_EQ(ReadBytes(path_).find("to the second"), std::string::npos);
}

TEST_F(LoggerTest, AFileThatCannotBeOpenedLeavesTheConsole) {
  // The parent folder is never created, so the file cannot be opened.
  const std::string missing = folder_.File("no-such-folder") + platform::PathSeparator() + "agent.log";
  Logger logger;
  logger.Init(missing, 10);
  ::testing::internal::CaptureStdout();
  logger.Log(LOG_ERROR, "console only", "a.cpp", 1);
  // The output is searched for this second line, so the failure at the first must not silence
  // later calls.
  logger.Log(LOG_ERROR, "console only", "a.cpp", 2);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("] [ERROR] [a.cpp:2] console only\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(LoggerTest, MacroLogsThroughTheProcessLoggerWithTheCallersPosition) {
  const std::string tag = UniqueTag();
  // The next line has to stay directly below this call: it takes its own line number minus one as
  // the position that the log should show.
  KEMVO_LOG(LOG_DEBUG, tag + " through the macro");
  const int line = __LINE__ - 1;
  EXPECT_EQ(&Logger::GetInstance(), &Logger::GetInstance());
  // This closes the logger shared by the whole process; until another Init, whatever is logged
  // through the macro afterwards reaches only the console.
  Logger::GetInstance().Close();

  EXPECT_NE(
      ReadBytes(DocumentsFile("KemvoAgent.log"))
          .find("] [DEBUG] [LoggerTest.cpp:" + std::to_string(line) + "] " + tag + " through the macro\r\n"),
      std::string::npos);
}

}  // namespace
