/*
 * Lets eight threads share one Logger and checks that their lines never mix. With the default
 * threshold the 1600 lines stay in one file and can be counted; with 4096 bytes the file rotates
 * repeatedly, and only the log and its last backup remain to be checked.
 */
#include "LoggerThreads.h"

namespace {

using logtest::ExpectWholeLines;
using logtest::LogFromManyThreads;

TEST(LoggerThreads, EveryLineArrivesWholeAndOnce) {
  logtest::TempFolder folder;
  const std::string path = folder.File("agent.log");
  {
    Logger logger;
    logger.Init(path, Logger::kDefaultMaxSize);
    LogFromManyThreads(logger, 8, 200);
  }
  std::set<std::string> seen;
  ExpectWholeLines(path, &seen);
  // ExpectWholeLines has already rejected repeated lines, so 1600 entries mean that none is
  // missing either.
  EXPECT_EQ(seen.size(), 8u * 200u);
}

TEST(LoggerThreads, LinesStayWholeAcrossRotations) {
  logtest::TempFolder folder;
  const std::string path = folder.File("agent.log");
  {
    Logger logger;
    logger.Init(path, 4096);
    LogFromManyThreads(logger, 8, 200);
  }
  for (const std::string& file : {path, path + ".bak"}) {
    // A file passes the threshold by at most one line (about 200 bytes) before it rotates.
    EXPECT_LT(logtest::ReadBytes(file).size(), 4096u + 250u) << file;
    ExpectWholeLines(file, nullptr);
  }
}

}  // namespace
