/*
 * Checks shared memory sections, and handles copied between processes, with the child program
 * platform_test_peer as the other side. Each child gets a command word plus names, sizes or handle
 * values as text, and answers with its exit code; Wait returns that code, or no value when the
 * time runs out first. Section contents are proved shared by marks in both directions: the test
 * writes 0x5A to byte 0 before the child starts, and expects 0xA5 in byte 1 once the child has
 * ended. The order of closing, unmapping and killing matters throughout, because a section lives
 * as long as its last user.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ChildProcess.h"
#include "ScopedTestRoot.h"
#include "platform/Process.h"
#include "platform/SharedSection.h"
#include "platform/SyncObjects.h"

namespace {

using namespace platform;
using platform::testing::ChildProcess;

constexpr std::size_t kSize = 200;

// GoogleTest builds a new fixture for each test, so root_ is set up before the body runs and
// outlives the handles the body holds.
class SharedSectionTest : public ::testing::Test {
 protected:
  platform::testing::ScopedTestRoot root_;
};

TEST_F(SharedSectionTest, CreatedZeroFilledSharedAndGoneWithItsLastUser) {
  const std::string name = root_.UniqueName("kemvotestsection");
  SectionResult section = CreateOrOpenSection(name, kSize);
  ASSERT_NE(section.handle, NO_HANDLE);
  EXPECT_TRUE(section.created);
  // Unsigned bytes matter for the comparison below: in a signed char 0xA5 would read back as -91
  // and not equal 165.
  auto* bytes = static_cast<unsigned char*>(MapSection(section.handle, kSize));
  ASSERT_NE(bytes, nullptr);
  for (std::size_t i = 0; i < kSize; ++i) ASSERT_EQ(bytes[i], 0) << i;
  // Written before the child starts, since the child's exit code depends on finding it.
  bytes[0] = 0x5A;

  ChildProcess second("platform_test_peer", {"open-section", name, std::to_string(kSize)});
  EXPECT_EQ(second.Wait(10000), 0) << "opened as existing and saw the creator's mark";
  EXPECT_EQ(bytes[1], 0xA5) << "the second process's write is seen here";

  // With the last handle closed the name is free again (as on Windows), while
  // the memory stays with the view that is still mapped.
  ASSERT_TRUE(CloseObject(section.handle));
  EXPECT_EQ(bytes[0], 0x5A);
  ASSERT_TRUE(UnmapSection(bytes));

  // The same name now has to give a new section: created is true, and both marks, 0x5A and 0xA5,
  // are back to zero.
  SectionResult fresh = CreateOrOpenSection(name, kSize);
  ASSERT_NE(fresh.handle, NO_HANDLE);
  EXPECT_TRUE(fresh.created);
  auto* freshBytes = static_cast<unsigned char*>(MapSection(fresh.handle, kSize));
  ASSERT_NE(freshBytes, nullptr);
  EXPECT_EQ(freshBytes[0], 0);
  EXPECT_EQ(freshBytes[1], 0);
  UnmapSection(freshBytes);
  CloseObject(fresh.handle);
}

TEST_F(SharedSectionTest, AKilledUserLetsTheSectionGo) {
  const std::string name = root_.UniqueName("kemvotestkilledsection");
  const std::string readyName = root_.UniqueName("Local\\KemvoTestSectionReady");
  OwnedHandle ready(CreateOrOpenEvent(readyName, EventReset::Auto, false).handle);
  SectionResult section = CreateOrOpenSection(name, kSize);
  ASSERT_TRUE(ready && section.created);
  ChildProcess user("platform_test_peer", {"hold-section", name, std::to_string(kSize), readyName});
  // The child must have reported that it holds the section before it is killed; an earlier kill
  // could pass without testing any cleanup.
  ASSERT_EQ(WaitForObject(ready.Get(), 10000), WaitStatus::Signaled);
  user.Kill();
  // After this close only something left over from the dead child could keep the name in use, and
  // the next call would then report created as false.
  ASSERT_TRUE(CloseObject(section.handle));
  const SectionResult next = CreateOrOpenSection(name, kSize);
  EXPECT_TRUE(next.created) << "the killed process's handle and view went with it";
  CloseObject(next.handle);
}

TEST_F(SharedSectionTest, AnotherProcessDuplicatesHandlesOfUnnamedObjects) {
  OwnedHandle event(CreateOrOpenEvent("", EventReset::Auto, false).handle);
  ASSERT_TRUE(event);
  const std::string self = std::to_string(CurrentProcessId());
  {
    // The child is told only this process's id and the handle's number, which is what it needs to
    // duplicate the handle.
    ChildProcess peer("platform_test_peer", {"dup-event", self, std::to_string(event.Get())});
    EXPECT_EQ(peer.Wait(10000), 0);
  }
  EXPECT_EQ(WaitForObject(event.Get(), 1000), WaitStatus::Signaled) << "set through the copy";

  // Created already owned by this thread, so the child has to block until the release below, which
  // must come from this same thread.
  OwnedHandle mutex(CreateOrOpenMutex("", true).handle);
  ASSERT_TRUE(mutex);
  ChildProcess waiter("platform_test_peer", {"dup-mutex", self, std::to_string(mutex.Get())});
  // No value after 200 ms means the child is still running, that is, still waiting. This has to be
  // checked before the release.
  EXPECT_EQ(waiter.Wait(200), std::nullopt) << "the copy waits for the same mutex";
  ASSERT_TRUE(ReleaseMutexHandle(mutex.Get()));
  EXPECT_EQ(waiter.Wait(10000), 0);

  const SectionResult section = CreateOrOpenSection("", kSize);
  ASSERT_NE(section.handle, NO_HANDLE);
  auto* bytes = static_cast<unsigned char*>(MapSection(section.handle, kSize));
  ASSERT_NE(bytes, nullptr);
  bytes[0] = 0x5A;
  {
    ChildProcess peer("platform_test_peer",
                      {"dup-section", self, std::to_string(section.handle), std::to_string(kSize)});
    EXPECT_EQ(peer.Wait(10000), 0);
  }
  EXPECT_EQ(bytes[1], 0xA5);
  UnmapSection(bytes);
  CloseObject(section.handle);
}

// A handle value means something only in the process that holds it: another
// process that uses the bare value (read from a shared section, say) without
// duplicating it reaches nothing of the holder's.
TEST_F(SharedSectionTest, AHandleValueIsValidOnlyInItsOwnProcess) {
  // Manual reset keeps evidence: if the child managed to set the event and then wait on it, an
  // auto-reset event would be unset again and the check for TimedOut below would miss it.
  OwnedHandle event(CreateOrOpenEvent("", EventReset::Manual, false).handle);
  ASSERT_TRUE(event);
  ChildProcess user("platform_test_peer", {"use-foreign-event", std::to_string(event.Get())});
  // The exit code is a sum of flags, one for each call that succeeded: 5 would mean that set (1)
  // and close (4) both worked. The value is checked for presence before it is dereferenced.
  const std::optional<int> succeededCalls = user.Wait(10000);
  ASSERT_TRUE(succeededCalls);
#ifndef _WIN32
  // On Windows the value may happen to name an object of the child's own.
  EXPECT_EQ(*succeededCalls, 0) << "set (1), wait (2) or close (4) through a foreign value succeeded";
#endif
  EXPECT_EQ(WaitForObject(event.Get(), 0), WaitStatus::TimedOut) << "set by another process";
  EXPECT_TRUE(SetEventHandle(event.Get())) << "closed by another process";
  EXPECT_EQ(WaitForObject(event.Get(), 0), WaitStatus::Signaled);
}

TEST_F(SharedSectionTest, DuplicationFromAWrongOrEndedProcessFails) {
  OwnedHandle event(CreateOrOpenEvent("", EventReset::Auto, false).handle);
  ASSERT_TRUE(event);
  std::uint32_t ended = 0;
  {
    ChildProcess peer("platform_test_peer", {"instance", root_.UniqueName("Local\\KemvoTestEnded")});
    ASSERT_EQ(peer.Wait(10000), 0);
    // The id is taken after Wait has returned the exit code, so it belongs to a process that has
    // already ended.
    ended = peer.id();
  }
  EXPECT_EQ(DuplicateFromProcess(ended, event.Get()), NO_HANDLE);
  // The counterpart to the failure above: the same handle duplicates well from a live process, so
  // the refusal came from the ended one. Setting through the copy satisfies a wait on the
  // original, as both refer to one event.
  OwnedHandle own(DuplicateFromProcess(CurrentProcessId(), event.Get()));
  ASSERT_TRUE(own);
  ASSERT_TRUE(SetEventHandle(own.Get()));
  EXPECT_EQ(WaitForObject(event.Get(), 0), WaitStatus::Signaled);
}

}  // namespace
