/*
 * Logs from many threads into a file with a small threshold, during frequent rotations or while
 * another thread closes and reopens the logger, and checks that only whole lines remain. Lines are
 * not counted, since rotation discards older backups.
 */
#include "LoggerThreads.h"

namespace {

using logtest::ExpectWholeLines;
using logtest::LogFromManyThreads;

TEST(LoggerStress, ManyThreadsAndFrequentRotations) {
  logtest::TempFolder folder;
  const std::string path = folder.File("agent.log");
  {
    Logger logger;
    logger.Init(path, 16384);
    LogFromManyThreads(logger, 16, 1000);
  }
  ExpectWholeLines(path, nullptr);
  ExpectWholeLines(path + ".bak", nullptr);
}

TEST(LoggerStress, CloseAndInitWhileThreadsLog) {
  logtest::TempFolder folder;
  const std::string path = folder.File("agent.log");
  Logger logger;
  logger.Init(path, 16384);
  std::thread reopener([&] {
    for (int i = 0; i < 200; ++i) {
      logger.Close();
      logger.Init(path, 16384);
    }
  });
  LogFromManyThreads(logger, 8, 500);
  reopener.join();
  // The reopener has been joined, so no Init can follow this Close.
  logger.Close();
  ExpectWholeLines(path, nullptr);
}

}  // namespace
