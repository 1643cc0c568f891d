/*
 * Tests the named mutex that marks a running agent. A claim yields either the mutex or the answer
 * that another agent has the name, and releasing the mutex makes the name free to claim again. The
 * Windows case covers a name that exists but cannot be opened.
 */
#include <gtest/gtest.h>

#include "SingleInstance.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include "ScopedTestRoot.h"
#include "platform/SyncObjects.h"

namespace kemvo {
namespace {

TEST(SingleInstance, TheSecondClaimFindsTheFirstAndTheNameFreesOnRelease) {
  platform::testing::ScopedTestRoot root;
  const std::string name = root.UniqueName(AGENT_INSTANCE_MUTEX);
  InstanceClaim first = ClaimSingleInstance(name);
  EXPECT_FALSE(first.anotherAgent);
  EXPECT_TRUE(first.mutex);
  {
    InstanceClaim second = ClaimSingleInstance(name);
    EXPECT_TRUE(second.anotherAgent);
    EXPECT_FALSE(second.mutex);
  }
  // The ASIO driver's probe sees the agent.
  platform::OwnedHandle probe(platform::OpenExistingMutex(name));
  EXPECT_TRUE(probe);
  // A named mutex lives until its last handle closes, so a probe still open here would keep the
  // name alive past the release below.
  probe.Reset();

  ReleaseSingleInstance(first);
  EXPECT_FALSE(first.mutex);
  EXPECT_FALSE(platform::OpenExistingMutex(name));
  InstanceClaim next = ClaimSingleInstance(name);
  EXPECT_FALSE(next.anotherAgent);
  ReleaseSingleInstance(next);
}

#ifdef _WIN32
// A mutex of that name that this process may not open was made by an agent of
// another security context: it is an agent all the same.
TEST(SingleInstance, ANameThatCannotBeOpenedIsAnotherAgent) {
  platform::testing::ScopedTestRoot root;
  const std::string name = root.UniqueName(AGENT_INSTANCE_MUTEX);
  SECURITY_DESCRIPTOR descriptor{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ACL emptyAcl{};
  ASSERT_TRUE(InitializeAcl(&emptyAcl, sizeof emptyAcl, ACL_REVISION));
  // A present but empty DACL grants access to nobody; a null one would grant it to everybody.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, &emptyAcl, FALSE));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  const std::wstring wideName(name.begin(), name.end());
  HANDLE locked = CreateMutexW(&attributes, FALSE, wideName.c_str());
  ASSERT_NE(locked, nullptr);
  HANDLE opened = CreateMutexW(nullptr, FALSE, wideName.c_str());
  const DWORD error = GetLastError();
  // The trial open must be denied, or the claim below would not meet the case under test. Both
  // handles are closed first because GTEST_SKIP returns.
  if (opened != nullptr || error != ERROR_ACCESS_DENIED) {
    if (opened != nullptr) CloseHandle(opened);
    CloseHandle(locked);
    GTEST_SKIP() << "this Windows lets the creator open a mutex whose DACL grants nothing";
  }
  InstanceClaim claim = ClaimSingleInstance(name);
  EXPECT_TRUE(claim.anotherAgent);
  EXPECT_FALSE(claim.mutex);
  // Held until after the claim, since closing it earlier would remove the name.
  CloseHandle(locked);
}
#endif

}  // namespace
}  // namespace kemvo
