#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "DriverLog.h"
#include "DriverLogFile.h"
#include "DriverLogFiles.h"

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

}  // namespace
