// Where the Linux stand-ins keep the session's objects and the logs, and what
// another local user can do about it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "OtherUser.h"
#include "ScopedTestRoot.h"
#include "platform/KnownFolders.h"
#include "platform/StandInPaths.h"
#include "platform/SyncObjects.h"

namespace {

using namespace platform;
using platform::testing::RunAsUser;
using platform::testing::UnusedUserId;

std::optional<mode_t> ModeOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_mode;
}

// Sets an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A test root that is open to every user, as /var/tmp is.
class SharedRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    other_ = UnusedUserId();
    if (!other_) GTEST_SKIP() << "runs only as root: a forked child must become another user";
    ASSERT_EQ(::chmod(root_.c_str(), 01777), 0);
  }

  platform::testing::ScopedTestRoot scoped_;
  const std::string root_ = std::getenv("KEMVO_ROOT");
  std::optional<uid_t> other_;
};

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

// Without XDG_RUNTIME_DIR the folder lives in the user's own home, which no
// other user can create first, and is the user's alone.
TEST(StandInPaths, RuntimeFolderWithoutXdgRuntimeDirIsInTheHome) {
  platform::testing::ScopedTestRoot root;
  const std::string home = std::string(std::getenv("KEMVO_ROOT")) + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ScopedVariable noRoot("KEMVO_ROOT", nullptr);
  ScopedVariable noRuntime("XDG_RUNTIME_DIR", nullptr);
  ScopedVariable homeVariable("HOME", home.c_str());
  const std::string folder = RuntimeFolder();
  EXPECT_EQ(folder, home + "/.local/state/kemvo/run");
  EXPECT_EQ(ModeOf(folder).value_or(0) & 07777, 0700u);
}

// A process whose XDG_RUNTIME_DIR belongs to another user (root started with
// the user's environment) neither makes nor uses a folder there, and says so.
TEST_F(SharedRootTest, RuntimeFolderInAnotherUsersRuntimeDirIsRefusedBeforeAnythingIsMade) {
  const std::string theirs = root_ + "/theirs";
  ASSERT_TRUE(RunAsUser(*other_, [&] { return ::mkdir(theirs.c_str(), 0700) == 0; }));
  ScopedVariable noRoot("KEMVO_ROOT", nullptr);
  ScopedVariable runtime("XDG_RUNTIME_DIR", theirs.c_str());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RuntimeFolder(), "");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ModeOf(theirs + "/kemvo")) << "made in the other user's folder";
  EXPECT_NE(errors.find("runtime folder refused: " + theirs), std::string::npos) << errors;
}

// What another user plants where the shared documents folder belongs is not
// used (and a link is not followed): the logs go to a folder of the user's own,
// with a warning line.
TEST_F(SharedRootTest, PlantedDocumentsFolderIsNotUsed) {
  struct Case {
    const char* what;
    bool (*plant)(const std::string& shared, const std::string& victim);
  };
  const Case cases[] = {
      {"a link to a folder of ours",
       [](const std::string& s, const std::string& v) { return ::symlink(v.c_str(), s.c_str()) == 0; }},
      {"a folder of his, closed to others",
       [](const std::string& s, const std::string&) { return ::mkdir(s.c_str(), 0755) == 0; }},
      {"a sticky folder of his",
       [](const std::string& s, const std::string&) {
         return ::mkdir(s.c_str(), 0700) == 0 && ::chmod(s.c_str(), 01777) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::testing::ScopedTestRoot caseRoot;  // a fresh place, and a fresh warning
    const std::string root = std::getenv("KEMVO_ROOT");
    ASSERT_EQ(::chmod(root.c_str(), 01777), 0);
    const std::string shared = root + "/documents";
    const std::string victim = root + "/victim";
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    ASSERT_TRUE(RunAsUser(*other_, [&] { return c.plant(shared, victim); }));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(AllUsersDocumentsFolder(), root + "/state/documents");
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ModeOf(victim).value_or(0) & 07777, 0700u) << "the link was followed";
    EXPECT_EQ(ModeOf(root + "/state/documents").value_or(0) & 07777, 0700u);
    EXPECT_NE(errors.find("warning: " + shared), std::string::npos) << errors;
  }
}

TEST_F(SharedRootTest, DocumentsFolderWeMakeIsStickyAndOpenToAll) {
  const auto folder = AllUsersDocumentsFolder();
  ASSERT_EQ(folder, root_ + "/documents");
  EXPECT_EQ(ModeOf(*folder).value_or(0) & 07777, 01777u);
  // Another user's log beside ours, as on the Public Documents folder.
  EXPECT_TRUE(RunAsUser(*other_, [&] {
    std::FILE* log = OpenLogFile(*folder + "/theirs.log", false);
    return log != nullptr && std::fclose(log) == 0;
  }));
}

// A link or a FIFO that another user plants under a log's name is neither
// followed nor waited on: the line is dropped, and the link's target stays as
// it was.
TEST_F(SharedRootTest, PlantedLogFilesAreNotOpened) {
  const auto folder = AllUsersDocumentsFolder();
  ASSERT_TRUE(folder);
  const std::string target = root_ + "/profile";
  ASSERT_EQ(::close(::open(target.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  const std::string link = *folder + "/KemvoAgent.log";
  const std::string fifo = *folder + "/AsioKemvo.log";
  ASSERT_TRUE(RunAsUser(*other_, [&] {
    return ::symlink(target.c_str(), link.c_str()) == 0 && ::mkfifo(fifo.c_str(), 0666) == 0;
  }));
  EXPECT_EQ(OpenLogFile(link, false), nullptr);
  EXPECT_EQ(OpenLogFile(link, true), nullptr);
  EXPECT_EQ(OpenLogFile(fifo, false), nullptr);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

}  // namespace
