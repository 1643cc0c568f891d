// The Linux object table's own promises, seen from inside: how it treats what
// dead processes leave behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "ChildProcess.h"
#include "ObjectTable.h"
#include "ScopedTestRoot.h"
#include "platform/SharedSection.h"
#include "platform/StandInPaths.h"
#include "platform/SyncObjects.h"

namespace {

using namespace platform;
using platform::testing::ChildProcess;

class ObjectTableTest : public ::testing::Test {
 protected:
  platform::testing::ScopedTestRoot root_;
};

// A holder left by a dead process whose id a live process has since taken is
// reaped; the live process's own holders stay.
TEST_F(ObjectTableTest, AReusedProcessIdKeepsTheLiveHoldersOfThatId) {
  const Handle forged = CreateOrOpenEvent("Local\\KemvoTestForged", EventReset::Auto, false).handle;
  OwnedHandle ready(CreateOrOpenEvent("Local\\KemvoTestReady", EventReset::Auto, false).handle);
  ASSERT_NE(forged, NO_HANDLE);
  ASSERT_TRUE(ready);
  ChildProcess user("platform_test_peer", {"hold-section", "KemvoTestHeld", "200", "Local\\KemvoTestReady"});
  ASSERT_EQ(WaitForObject(ready.Get(), 10000), WaitStatus::Signaled);
  {
    // The forged event's holder (the first in the table) becomes one of an
    // earlier process with the child's id.
    posix::LockedTable table;
    ASSERT_TRUE(table.valid());
    posix::HolderEntry& first = table.memory().holders[(forged & 0xFFFFFFFFu) - 1];
    std::uint64_t childStart = 0;
    for (const posix::HolderEntry& holder : table.memory().holders) {
      if (holder.inUse && holder.process.pid == static_cast<std::int32_t>(user.id()))
        childStart = holder.process.startTime;
    }
    ASSERT_NE(childStart, 0u);
    first.process = posix::ProcessIdentity{static_cast<std::int32_t>(user.id()),
                                           posix::CurrentProcess().pidNamespace, childStart - 1};
  }
  OwnedHandle trigger(CreateOrOpenEvent("Local\\KemvoTestTrigger", EventReset::Auto, false).handle);
  ASSERT_TRUE(trigger);

  EXPECT_EQ(OpenEventToSet("Local\\KemvoTestForged"), NO_HANDLE) << "the dead holder was reaped";
  const SectionResult section = CreateOrOpenSection("KemvoTestHeld", 200);
  EXPECT_FALSE(section.created) << "the live child's section went with the dead holder";
  CloseObject(section.handle);
}

// Process ids of another PID namespace mean other processes here: neither side
// reaps the other's holders, whichever /proc the other side looks into.
TEST_F(ObjectTableTest, ProcessesOfAnotherPidNamespaceKeepTheirHoldersAndOurs) {
  for (const char* proc : {"own-proc", "host-proc"}) {
    SCOPED_TRACE(proc);
    OwnedHandle ours(CreateOrOpenEvent("Local\\KemvoTestOurs", EventReset::Manual, false).handle);
    OwnedHandle ready(CreateOrOpenEvent("Local\\KemvoTestReady", EventReset::Auto, false).handle);
    OwnedHandle done(CreateOrOpenEvent("Local\\KemvoTestDone", EventReset::Manual, false).handle);
    ASSERT_TRUE(ours && ready && done);
    ChildProcess peer("platform_test_peer", {"hold-in-pid-namespace", proc, "Local\\KemvoTestTheirs",
                                             "Local\\KemvoTestReady", "Local\\KemvoTestDone"});
    std::optional<int> exit;
    while (!exit && WaitForObject(ready.Get(), 50) != WaitStatus::Signaled) exit = peer.Wait(0);
    if (exit == 77) GTEST_SKIP() << "PID namespaces are refused here";
    ASSERT_EQ(exit, std::nullopt) << "the peer ended early";

    OwnedHandle trigger(CreateOrOpenEvent("Local\\KemvoTestTrigger", EventReset::Auto, false).handle);
    EXPECT_TRUE(OwnedHandle(OpenEventToSet("Local\\KemvoTestTheirs"))) << "their live holder was reaped here";
    EXPECT_TRUE(SetEventHandle(ours.Get())) << "our handle was reaped there";
    ASSERT_TRUE(SetEventHandle(done.Get()));
    EXPECT_EQ(peer.Wait(20000), 0);
  }
}

// A process that died while laying out the table file, before its magic was
// written, leaves a file of zeros; the next process lays it out again rather
// than failing every object of the session from then on.
TEST_F(ObjectTableTest, ATableLeftHalfLaidOutIsLaidOutAgain) {
  const std::string folder = RuntimeFolder();
  ASSERT_FALSE(folder.empty());
  const int fd = ::open((folder + "/objects").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, sizeof(posix::TableMemory)), 0);
  ::close(fd);

  OwnedHandle event(CreateOrOpenEvent("Local\\KemvoTestAfterCrash", EventReset::Auto, true).handle);
  ASSERT_TRUE(event);
  EXPECT_EQ(WaitForObject(event.Get(), 0), WaitStatus::Signaled);
}

// A library's process-wide state is destroyed at exit after the OS layer's
// own statics (it was made before the process first used the layer); closing
// its handles and unmapping its view from that destructor still works.
TEST_F(ObjectTableTest, HandlesCloseFromDestructorsThatRunAfterTheLayersOwnAtExit) {
  ChildProcess peer("platform_test_peer", {"close-at-exit", "Local\\KemvoTestAtExit"});
  EXPECT_EQ(peer.Wait(20000), 0);
  EXPECT_EQ(OpenEventToSet("Local\\KemvoTestAtExitEvent"), NO_HANDLE) << "the event outlived its last handle";
}

}  // namespace
