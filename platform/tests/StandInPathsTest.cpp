// Where the Linux stand-ins keep the session's objects.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ScopedTestRoot.h"
#include "platform/StandInPaths.h"
#include "platform/SyncObjects.h"

namespace {

using namespace platform;

// The runtime folder is private only while no other user can move it away and
// put his own in its place: inside a folder that anyone may write to (without
// the sticky bit), or a link, it is refused, and no named object is made.
TEST(StandInPaths, RuntimeFolderOnlyInsideAFolderNoOtherUserMayChange) {
  platform::testing::ScopedTestRoot root;
  const std::string rootFolder = std::getenv("KEMVO_ROOT");
  struct Case {
    const char* what;
    mode_t mode;
    bool accepted;
  };
  const Case cases[] = {
      {"writable by all", 0777, false},
      {"private", 0700, true},
      {"readable by all", 0755, true},
      {"writable by all, sticky", 01777, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::chmod(rootFolder.c_str(), c.mode), 0);
    EXPECT_EQ(RuntimeFolder().empty(), !c.accepted);
    OwnedHandle event(CreateOrOpenEvent("Local\\KemvoTestRuntime", EventReset::Auto, false).handle);
    EXPECT_EQ(static_cast<bool>(event), c.accepted);
  }
  ASSERT_EQ(::chmod(rootFolder.c_str(), 0700), 0);

  const std::string link = rootFolder + "/link";
  ASSERT_EQ(::symlink(rootFolder.c_str(), link.c_str()), 0);
  ::setenv("KEMVO_ROOT", link.c_str(), 1);
  EXPECT_TRUE(RuntimeFolder().empty()) << "a link's owner may point it elsewhere later";
  ::setenv("KEMVO_ROOT", rootFolder.c_str(), 1);
}

}  // namespace
