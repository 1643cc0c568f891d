#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "DriverLog.h"
#include "DriverLogFile.h"
#include "DriverLogFiles.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using drivertest::LocalTimeNow;
using drivertest::Messages;
using drivertest::ReadBytes;
using drivertest::WriteBytes;
namespace fs = std::filesystem;

class DriverLogFileTest : public ::testing::Test {
 protected:
  drivertest::TempFolder folder_;
  const std::string path_ = folder_.File("AsioKemvo.log");
  const std::string backup_ = path_ + ".bak";
};

TEST_F(DriverLogFileTest, WritesTheLocalTimeAndTheMessageAsOneCrLfLine) {
  const std::string before = LocalTimeNow();
  AppendLogLine(path_, "AsioTavrel: sample rate 48000 Hz, 64 channels");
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

  AppendLogLine(path_, "block\nof two");
  EXPECT_EQ(ReadBytes(path_).substr(bytes.size() + 22), "block\r\nof two\r\n");
}

// At exactly LOG_ROTATE_BYTES the log stays; once past it, the next line first
// moves it to ".bak", replacing the older backup, and starts a new file.
TEST_F(DriverLogFileTest, RotatesOnceTheFileHasPassedTheLimit) {
  const std::string existing(LOG_ROTATE_BYTES, 'x');
  WriteBytes(path_, existing);
  WriteBytes(backup_, "an older generation\r\n");

  AppendLogLine(path_, "at the limit");
  const std::string grown = ReadBytes(path_);
  EXPECT_EQ(grown.substr(0, existing.size()), existing);
  EXPECT_TRUE(grown.ends_with("] at the limit\r\n"));
  EXPECT_EQ(ReadBytes(backup_), "an older generation\r\n");

  AppendLogLine(path_, "past the limit");
  EXPECT_EQ(ReadBytes(backup_), grown);
  EXPECT_EQ(Messages(path_), std::vector<std::string>{"past the limit"});
}

// The backup cannot be replaced while it is held (here: a folder that is not
// empty); the log keeps growing and every line tries again.
TEST_F(DriverLogFileTest, KeepsGrowingWhileTheRotationFails) {
  const std::string existing(LOG_ROTATE_BYTES + 1, 'x');
  WriteBytes(path_, existing);
  fs::create_directories(backup_);
  WriteBytes((fs::path(backup_) / "pinned").string(), "pinned");

  AppendLogLine(path_, "kept 1");
  AppendLogLine(path_, "kept 2");
  const std::string stuck = ReadBytes(path_);
  EXPECT_EQ(stuck.substr(0, existing.size()), existing);
  EXPECT_NE(stuck.find("] kept 1\r\n["), std::string::npos);
  EXPECT_TRUE(stuck.ends_with("] kept 2\r\n"));

  fs::remove_all(backup_);
  AppendLogLine(path_, "rotated");
  EXPECT_EQ(ReadBytes(backup_), stuck);
  EXPECT_EQ(Messages(path_), std::vector<std::string>{"rotated"});
}

TEST_F(DriverLogFileTest, ALineThatCannotBeWrittenIsDroppedAndTheNextOneArrives) {
  // A folder in the log's place makes the open fail.
  fs::create_directories(path_);
  AppendLogLine(path_, "dropped");
  fs::remove(path_);
  AppendLogLine(path_, "written");
  EXPECT_EQ(Messages(path_), std::vector<std::string>{"written"});
}

#ifndef _WIN32

// Runs append in a child process, ended by its alarm if it blocks; whether it
// returned in time.
bool ReturnsInTime(const std::function<void()>& append) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(30);
    append();
    ::_exit(0);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct PlantedCase {
  const char* name;
  std::function<void(const std::string& log, const std::string& elsewhere)> plant;
};

// Another user plants something under the log's name in the shared folder: it
// is neither followed nor waited on, and the line is dropped. Neither our
// backup nor the link's target changes.
TEST_F(DriverLogFileTest, PlantedFifosAndLinksAreNotOpened) {
  const std::vector<PlantedCase> cases = {
      {"fifo", [](const std::string& log, const std::string&) { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }},
      {"link to a fifo",
       [](const std::string& log, const std::string& elsewhere) {
         ASSERT_EQ(::mkfifo(elsewhere.c_str(), 0666), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), log.c_str()), 0);
       }},
      {"link to a file past the rotation size",
       [](const std::string& log, const std::string& elsewhere) {
         WriteBytes(elsewhere, "");
         fs::resize_file(elsewhere, LOG_ROTATE_BYTES + 1);
         ASSERT_EQ(::symlink(elsewhere.c_str(), log.c_str()), 0);
       }},
  };
  for (const PlantedCase& c : cases) {
    SCOPED_TRACE(c.name);
    drivertest::TempFolder shared;
    const std::string log = shared.File("AsioKemvo.log");
    const std::string backup = log + ".bak";
    const std::string elsewhere = shared.File("elsewhere");
    WriteBytes(backup, "an older generation\r\n");
    c.plant(log, elsewhere);
    struct stat before {};
    ::lstat(elsewhere.c_str(), &before);

    EXPECT_TRUE(ReturnsInTime([&] { AppendLogLine(log, "into the plant"); }));
    EXPECT_TRUE(ReadBytes(backup) == "an older generation\r\n") << "the backup was replaced";
    struct stat planted {};
    ASSERT_EQ(::lstat(log.c_str(), &planted), 0);
    EXPECT_TRUE(S_ISFIFO(planted.st_mode) || S_ISLNK(planted.st_mode));
    struct stat after {};
    ::lstat(elsewhere.c_str(), &after);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
  }
}

#endif

}  // namespace
