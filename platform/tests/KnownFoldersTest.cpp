/*
 * Checks the shared documents folder and the log file opener against the real file system. On
 * platforms other than Windows it also moves the folder through an environment variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/KnownFolders.h"
#ifndef _WIN32
#include <unistd.h>
#endif
#include <filesystem>
#include <string>

#include "TestFiles.h"

namespace {

TEST(KnownFolders, DocumentsFolderExists) {
  const auto folder = platform::AllUsersDocumentsFolder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(*folder)) << *folder;
}

// A log file opens to append to what it holds, or emptied; it is made when missing.
TEST(KnownFolders, LogFileAppendsOrStartsEmpty) {
  platform::testing::TempFolder folder;
  const std::string path = folder.File("test.log");
  const auto write = [&](bool truncate, const char* text) {
    std::FILE* file = platform::OpenLogFile(path, truncate);
    // A failed ASSERT here leaves only the lambda; the test body goes on to its next line.
    ASSERT_NE(file, nullptr);
    std::fputs(text, file);
    std::fclose(file);
  };
  write(false, "one");
  write(false, "two");
  EXPECT_EQ(platform::testing::ReadBytes(path), "onetwo");
  write(true, "three");
  EXPECT_EQ(platform::testing::ReadBytes(path), "three");
  EXPECT_EQ(platform::OpenLogFile(folder.File("missing/test.log"), false), nullptr);
}

#ifndef _WIN32
TEST(KnownFolders, DocumentsFolderFollowsKemvoRoot) {
  // The process id keeps test programs that run at the same time out of each other's folder.
  const auto root = std::filesystem::temp_directory_path() / ("kemvo-root-" + std::to_string(::getpid()));
  ::setenv("KEMVO_ROOT", root.c_str(), 1);
  const auto folder = platform::AllUsersDocumentsFolder();
  ::unsetenv("KEMVO_ROOT");
  // The checks wait until the variable is unset, so a failing ASSERT cannot leave it set for later
  // tests.
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, (root / "documents").string());
  // The test never makes this folder, so the call itself must have.
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  std::filesystem::remove_all(root);
}
#endif

}  // namespace
