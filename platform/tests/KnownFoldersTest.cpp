#include "platform/KnownFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#ifndef _WIN32
#include <unistd.h>
#endif
#include <filesystem>
#include <string>

namespace {

TEST(KnownFolders, DocumentsFolderExists) {
  const auto folder = platform::AllUsersDocumentsFolder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(*folder)) << *folder;
}

#ifndef _WIN32
TEST(KnownFolders, DocumentsFolderFollowsKemvoRoot) {
  const auto root = std::filesystem::temp_directory_path() / ("kemvo-root-" + std::to_string(::getpid()));
  ::setenv("KEMVO_ROOT", root.c_str(), 1);
  const auto folder = platform::AllUsersDocumentsFolder();
  ::unsetenv("KEMVO_ROOT");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, (root / "documents").string());
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  std::filesystem::remove_all(root);
}
#endif

}  // namespace
