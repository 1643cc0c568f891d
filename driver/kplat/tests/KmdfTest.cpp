/*
 * Drives the test driver through simulated user processes and checks what the framework model
 * promises: how paths open files, how buffers and status come back, and how queues, handles and
 * process exit affect requests. Each fixture test starts with the driver loaded and one file
 * opened by host. A test sends a control code that makes the driver act in a certain way, then
 * looks at the result the caller gets or at the counters in g_testDriver. The counters include the
 * open done in SetUp. The last tests expect the model to end the process when the driver breaks a
 * request rule.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>

#include "TestDriver.h"
#include "kplat/model/Driver.h"
#include "kplat/model/Session.h"
#include "kplat/model/User.h"

namespace kplat {
namespace {

using namespace wendrix;  // NOLINT(google-build-using-namespace)
using model::Handle;
using model::IoResult;
using model::UserProcess;
using testing::g_testDriver;

const std::u16string kPath = u"\\\\.\\KplatTest\\FileContext";

// The test driver loaded on a fresh model, and a host process that opened it.
class KmdfFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(model::LoadDriver(testing::TestDriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(host->Open(kPath, &file), STATUS_SUCCESS);
  }
  // Both processes go before the driver is unloaded, so that the handles they still hold are
  // closed while its cleanup and close callbacks can run.
  void TearDown() override {
    host.reset();
    other.reset();
    model::UnloadDriver();
  }

  // Input of CODE_REPLY: the status and information the driver completes with, and the byte it
  // fills the output with. Packed to 9 bytes, as padding would change the input length.
  struct Reply {
    ULONG status;
    ULONG information;
    UCHAR fill;
  } __attribute__((packed));

  IoResult SendReply(NTSTATUS status, ULONG information, void* output, std::size_t outputLength) {
    Reply reply{static_cast<ULONG>(status), information, 0xAB};
    return host->DeviceIoControl(file, testing::CODE_REPLY, &reply, sizeof(reply), output, outputLength);
  }

  model::Session session;
  std::unique_ptr<UserProcess> host = std::make_unique<UserProcess>("host.exe");
  // The second argument makes this process privileged, which CODE_WHO reports as 1 in its second
  // value.
  std::unique_ptr<UserProcess> other = std::make_unique<UserProcess>("other.exe", true);
  Handle file = 0;
};

TEST_F(KmdfFixture, ControlDeviceKeepsNameLinkAndSecurityDescriptorAsGiven) {
  model::ControlDeviceInfo info;
  ASSERT_TRUE(model::ControlDevice(&info));
  EXPECT_EQ(info.name, u"\\Device\\KplatTest");
  EXPECT_EQ(info.symbolicLink, u"\\??\\KplatTest");
  EXPECT_EQ(info.securityDescriptor, u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)");
  EXPECT_EQ(info.ioType, WdfDeviceIoDirect);
  EXPECT_TRUE(info.parallelDefaultQueue);
  EXPECT_TRUE(info.initialized);
  EXPECT_EQ(info.fileContextSize, 8u);
}

// The paths cover the bare link, a link in other letter case with a tail, and the device name with
// a tail.
TEST_F(KmdfFixture, EveryPathToTheDeviceOpensAFreshFile) {
  for (const std::u16string path :
       {u"\\\\.\\KplatTest", u"\\\\.\\kplattest\\anything", u"\\Device\\KplatTest\\x"}) {
    Handle handle = 0;
    EXPECT_EQ(host->Open(path, &handle), STATUS_SUCCESS);
    EXPECT_EQ(host->Close(handle), STATUS_SUCCESS);
  }
  Handle none = 0;
  // A longer name that merely begins with the link must not match.
  EXPECT_EQ(host->Open(u"\\\\.\\KplatTestX", &none), STATUS_OBJECT_NAME_NOT_FOUND);
  // Four creates are the one from SetUp and the three in the loop. Only those three were closed,
  // so cleanups and closes stay at 3.
  EXPECT_EQ(g_testDriver.creates, 4);
  EXPECT_EQ(g_testDriver.cleanups, 3);
  EXPECT_EQ(g_testDriver.closes, 3);
}

TEST_F(KmdfFixture, BufferedOutputIsCopiedBackPerStatus) {
  struct Case {
    NTSTATUS status;
    ULONG information;
    bool copied;
    ULONG reported;  // bytes returned: none for an error, as the status block is not written
  };
  // Only the error keeps data and information back. STATUS_TIMEOUT counts as a success code here
  // despite its name. For the warning with information 5, bytes 0 to 4 become 0xAB and bytes 5 to
  // 7 keep 0xEE.
  for (const Case& c : {Case{STATUS_SUCCESS, 3, true, 3}, Case{STATUS_BUFFER_OVERFLOW, 5, true, 5},
                        Case{STATUS_UNSUCCESSFUL, 5, false, 0}, Case{STATUS_TIMEOUT, 1, true, 1}}) {
    std::array<UCHAR, 8> out;
    out.fill(0xEE);
    const IoResult result = SendReply(c.status, c.information, out.data(), out.size());
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.information, c.reported);
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i], c.copied && i < c.information ? 0xAB : 0xEE)
          << "status " << std::hex << c.status << " byte " << i;
    }
  }
}

TEST_F(KmdfFixture, InformationIsReportedWithoutAnOutputBufferAndNeverCopiedPastIt) {
  EXPECT_EQ(SendReply(STATUS_SUCCESS, 1, nullptr, 0).information, 1u);
  std::array<UCHAR, 4> out{};
  // The driver claims 64 bytes but the caller offered 2. The claim is passed on unchanged, while
  // the copy stops at 2, so the last two bytes of the array stay 0.
  EXPECT_EQ(SendReply(STATUS_SUCCESS, 64, out.data(), 2).information, 64u);
  EXPECT_EQ(out, (std::array<UCHAR, 4>{0xAB, 0xAB, 0, 0}));
}

// Input and output share one buffer of the larger size. The 4 input bytes show up at its start,
// and the other 12 must read as zero, not as the 0xEE that the caller's output array held.
TEST_F(KmdfFixture, OneSystemBufferWhoseUnusedPartIsZero) {
  std::array<UCHAR, 16> out;
  out.fill(0xEE);
  const UCHAR in[4] = {1, 2, 3, 4};
  const IoResult result =
      host->DeviceIoControl(file, testing::CODE_PEEK, in, sizeof(in), out.data(), out.size());
  ASSERT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 16u);
  EXPECT_EQ(out, (std::array<UCHAR, 16>{1, 2, 3, 4}));
}

TEST_F(KmdfFixture, BufferShorterThanARetrievalsMinimumFails) {
  std::array<UCHAR, 3> shortOut{};
  const UCHAR in[4] = {};
  // First the output is one byte too short, then there is neither input nor output. Both give the
  // same status.
  EXPECT_EQ(host->DeviceIoControl(file, testing::CODE_ECHO, in, 4, shortOut.data(), shortOut.size()).status,
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(host->DeviceIoControl(file, testing::CODE_ECHO, nullptr, 0, shortOut.data(), 0).status,
            STATUS_BUFFER_TOO_SMALL);
  // The number is checked too, because user code may compare the raw value.
  EXPECT_EQ(static_cast<std::uint32_t>(STATUS_BUFFER_TOO_SMALL), 0xC0000023u);
}

// An audio host asks once per buffer, for hours: the model may not keep every request it served.
TEST_F(KmdfFixture, RequestsServedForLongLeaveOnlyRecentRecords) {
  const UCHAR in[4] = {1, 2, 3, 4};
  UCHAR out[4] = {};
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(host->DeviceIoControl(file, testing::CODE_ECHO, in, 4, out, 4).status, STATUS_SUCCESS);
  }
  // The bound is a tenth of the requests sent, so keeping a record of each one would clearly
  // exceed it.
  EXPECT_LE(model::RequestsHeld(), 300u);
}

TEST_F(KmdfFixture, PurgeCancelsParkedRequestsAndRefusesNewOnesUntilStarted) {
  std::vector<std::shared_ptr<model::PendingIo>> parked;
  for (int i = 0; i < 3; ++i)
    parked.push_back(host->DeviceIoControlAsync(file, testing::CODE_PARK, nullptr, 0, nullptr, 0));
  for (const auto& request : parked) EXPECT_FALSE(request->Done());
  // One input byte of 0 makes CODE_PURGE leave the queue stopped. Without input, as further down,
  // it starts the queue again.
  const UCHAR stayStopped = 0;
  EXPECT_EQ(host->DeviceIoControl(file, testing::CODE_PURGE, &stayStopped, 1, nullptr, 0).status,
            STATUS_SUCCESS);
  for (const auto& request : parked) {
    // The requests must be done by the time the purge call returns, so nothing waits for them
    // here.
    ASSERT_TRUE(request->Done());
    // This is the value of STATUS_CANCELLED.
    EXPECT_EQ(static_cast<std::uint32_t>(request->Result().status), 0xC0000120u);
    EXPECT_EQ(request->Result().information, 0u);
  }
  // A stopped queue refuses the request at once; it would otherwise stay parked and this
  // synchronous call would not return.
  EXPECT_EQ(host->DeviceIoControl(file, testing::CODE_PARK, nullptr, 0, nullptr, 0).status,
            STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(host->DeviceIoControl(file, testing::CODE_PURGE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
  auto again = host->DeviceIoControlAsync(file, testing::CODE_PARK, nullptr, 0, nullptr, 0);
  EXPECT_FALSE(again->Done());
  EXPECT_EQ(host->DeviceIoControl(file, testing::CODE_RELEASE, nullptr, 0, nullptr, 0).status,
            STATUS_SUCCESS);
  EXPECT_EQ(again->Result().status, STATUS_SUCCESS);
  // The queue is empty again after the release above, so there is nothing left to hand out.
  EXPECT_EQ(host->DeviceIoControl(file, testing::CODE_RELEASE, nullptr, 0, nullptr, 0).status,
            STATUS_NO_MORE_ENTRIES);
}

TEST_F(KmdfFixture, DeletingAManualQueueCancelsItsParkedRequests) {
  auto first = host->DeviceIoControlAsync(file, testing::CODE_PARK, nullptr, 0, nullptr, 0);
  auto second = host->DeviceIoControlAsync(file, testing::CODE_PARK, nullptr, 0, nullptr, 0);
  EXPECT_FALSE(first->Done());
  EXPECT_EQ(host->DeviceIoControl(file, testing::CODE_DELETE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
  for (const auto& request : {first, second}) {
    ASSERT_TRUE(request->Done());
    EXPECT_EQ(request->Result().status, STATUS_CANCELLED);
  }
}

// CODE_TAKE retrieves the parked request from the queue and the driver keeps it; CODE_GIVE
// completes it later. Deleting the queue in between may cancel only what is still parked in it.
TEST_F(KmdfFixture, RequestTakenFromAQueueIsCompletedAfterTheQueueIsDeleted) {
  auto taken = host->DeviceIoControlAsync(file, testing::CODE_PARK, nullptr, 0, nullptr, 0);
  EXPECT_EQ(host->DeviceIoControl(file, testing::CODE_TAKE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(host->DeviceIoControl(file, testing::CODE_DELETE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
  EXPECT_FALSE(taken->Done());  // the driver's own now, not cancelled with the queue
  EXPECT_EQ(host->DeviceIoControl(file, testing::CODE_GIVE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
  ASSERT_TRUE(taken->Done());
  EXPECT_EQ(taken->Result().status, STATUS_SUCCESS);
}

TEST_F(KmdfFixture, CleanupRunsOnlyWhenTheLastDuplicateCloses) {
  Handle duplicate = 0;
  ASSERT_EQ(host->DuplicateHandle(file, *other, &duplicate), STATUS_SUCCESS);
  EXPECT_EQ(host->Close(file), STATUS_SUCCESS);
  EXPECT_EQ(g_testDriver.cleanups, 0);
  const UCHAR in[4] = {9, 8, 7, 6};
  UCHAR out[4] = {};
  EXPECT_EQ(other->DeviceIoControl(duplicate, testing::CODE_ECHO, in, 4, out, 4).status, STATUS_SUCCESS);
  EXPECT_EQ(other->Close(duplicate), STATUS_SUCCESS);
  EXPECT_EQ(g_testDriver.cleanups, 1);
  EXPECT_EQ(g_testDriver.closes, 1);
  // Cleanup runs in the process that closes the last handle, here other, even though host opened
  // the file.
  EXPECT_EQ(g_testDriver.cleanupProcessId, other->Id());
  EXPECT_EQ(host->Close(file), STATUS_INVALID_HANDLE);
}

// Cleanup follows the last handle, close follows the last request. The parked request therefore
// holds back the close callback after the handle is gone.
TEST_F(KmdfFixture, CloseWaitsForTheFilesLastRequest) {
  auto parked = host->DeviceIoControlAsync(file, testing::CODE_PARK, nullptr, 0, nullptr, 0);
  Handle second = 0;
  // A second file is needed because the release has to be sent through a handle that is still
  // open.
  ASSERT_EQ(host->Open(kPath, &second), STATUS_SUCCESS);
  EXPECT_EQ(host->Close(file), STATUS_SUCCESS);
  EXPECT_EQ(g_testDriver.cleanups, 1);
  EXPECT_EQ(g_testDriver.closes, 0);
  EXPECT_EQ(host->DeviceIoControl(second, testing::CODE_RELEASE, nullptr, 0, nullptr, 0).status,
            STATUS_SUCCESS);
  EXPECT_EQ(g_testDriver.closes, 1);
}

TEST_F(KmdfFixture, RequestCarriesItsProcessAndPrivilege) {
  ULONG64 who[2] = {};
  ASSERT_EQ(host->DeviceIoControl(file, testing::CODE_WHO, nullptr, 0, who, sizeof(who)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(who[0], host->Id());
  EXPECT_EQ(who[1], 0u);
  Handle duplicate = 0;
  host->DuplicateHandle(file, *other, &duplicate);
  // The same file gives a different answer through the duplicate, because process and privilege
  // belong to each request and not to the file.
  ASSERT_EQ(other->DeviceIoControl(duplicate, testing::CODE_WHO, nullptr, 0, who, sizeof(who)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(who[0], other->Id());
  EXPECT_EQ(who[1], 1u);
}

TEST_F(KmdfFixture, EventHandleMeansSomethingOnlyInItsOwnProcess) {
  Handle event = 0;
  host->CreateEvent(false, false, &event);
  EXPECT_EQ(host->DeviceIoControl(file, testing::CODE_SET_EVENT, &event, 8, nullptr, 0).status,
            STATUS_SUCCESS);
  EXPECT_EQ(host->WaitForEvent(event, 0), STATUS_SUCCESS);
  Handle duplicate = 0;
  host->DuplicateHandle(file, *other, &duplicate);
  // The handle number is valid in host only. The request comes from other, so it is looked up
  // there and not found.
  EXPECT_EQ(other->DeviceIoControl(duplicate, testing::CODE_SET_EVENT, &event, 8, nullptr, 0).status,
            STATUS_INVALID_HANDLE);
  // The file handle does exist in host but is no event, which gives a different error from an
  // unknown handle.
  EXPECT_EQ(host->DeviceIoControl(file, testing::CODE_SET_EVENT, &file, 8, nullptr, 0).status,
            STATUS_OBJECT_TYPE_MISMATCH);
}

// Each caller blocks inside the driver's callback. The loop below ends only when all three are in
// there together, so a queue that served one request at a time would hang the test.
TEST_F(KmdfFixture, ParallelQueueRunsSeveralRequestsAtOnceInTheCallersThreads) {
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] { host->DeviceIoControl(file, testing::CODE_BLOCK, nullptr, 0, nullptr, 0); });
  }
  while (g_testDriver.blocked != 3) std::this_thread::yield();
  // Set only after the count has reached 3; an earlier release could let a caller leave before the
  // others arrive.
  KeSetEvent(&g_testDriver.release, 0, false);
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(g_testDriver.maxBlocked, 3);
}

TEST_F(KmdfFixture, ReadAndWriteCompleteWithoutData) {
  UCHAR buffer[8] = {};
  EXPECT_EQ(host->Read(file, buffer, sizeof(buffer)).information, 0u);
  EXPECT_EQ(host->Write(file, buffer, sizeof(buffer)).status, STATUS_SUCCESS);
  // A control code the driver does not handle still has to be completed, with an error.
  EXPECT_EQ(host->DeviceIoControl(file, 0x12E044, nullptr, 0, nullptr, 0).status, STATUS_NOT_SUPPORTED);
}

// No handle is closed by hand. The exit alone must produce both the cleanup and the close for the
// file opened in SetUp.
TEST_F(KmdfFixture, ProcessExitClosesItsHandles) {
  host->Exit();
  EXPECT_EQ(g_testDriver.cleanups, 1);
  EXPECT_EQ(g_testDriver.closes, 1);
}

// A queue allocation is made to fail while the driver loads. The failed load must leave no driver
// and no control device behind, which the second load in the same session then relies on.
TEST(Kmdf, FailedLoadIsCleanedUpAndUnloadRunsTheCallback) {
  model::Session session;
  model::FailAllocation(model::kWdfQueueTag, 2);
  EXPECT_EQ(model::LoadDriver(testing::TestDriverEntry), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_FALSE(model::DriverLoaded());
  model::ControlDeviceInfo info;
  EXPECT_FALSE(model::ControlDevice(&info));
  ASSERT_EQ(model::LoadDriver(testing::TestDriverEntry), STATUS_SUCCESS);
  model::UnloadDriver();
  EXPECT_EQ(g_testDriver.unloads, 1);
}

// Adds nothing to the fixture. GoogleTest runs suites whose names end in DeathTest before the
// others, which avoids forking after other tests have started threads.
class KmdfDeathTest : public KmdfFixture {};

TEST_F(KmdfDeathTest, RequestCompletedTwiceFails) {
  // The call runs in a child process, so the failure there leaves this process's session and file
  // intact for TearDown.
  EXPECT_DEATH(host->DeviceIoControl(file, testing::CODE_TWICE, nullptr, 0, nullptr, 0),
               "request .* completed twice \\(control code 0x22201C\\)");
}

TEST(KmdfNeverDeathTest, RequestNeverCompletedFails) {
  // The session is created inside the statement, so only the child process has one. The outer
  // parentheses around the lambda keep the commas in its body from splitting the macro's
  // arguments.
  EXPECT_DEATH(([] {
                 model::Session session;
                 model::LoadDriver(testing::TestDriverEntry);
                 UserProcess host("host.exe");
                 Handle file = 0;
                 host.Open(kPath, &file);
                 host.DeviceIoControlAsync(file, testing::CODE_NEVER, nullptr, 0, nullptr, 0);
               }()),
               "request never completed \\(control code 0x222020\\)");
}

}  // namespace
}  // namespace kplat
