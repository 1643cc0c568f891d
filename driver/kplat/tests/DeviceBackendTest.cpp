// The OS layer's device client served by the model in this process.

#include <gtest/gtest.h>

#include "ScopedTestRoot.h"
#include "TestDriver.h"
#include "kplat/model/DeviceBackend.h"
#include "kplat/model/Driver.h"
#include "kplat/model/Session.h"
#include "platform/Process.h"
#include "platform/SyncObjects.h"

namespace kplat {
namespace {

using namespace wendrix;  // NOLINT(google-build-using-namespace)
using testing::g_testDriver;

// Puts the model behind the platform device calls, with host as the process that makes them. A
// test can change the calling process by installing a backend made for another UserProcess.
class DeviceBackendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(model::LoadDriver(testing::TestDriverEntry), STATUS_SUCCESS);
    platform::SetDeviceBackend(model::MakeDeviceBackend(*host));
  }
  // The order matters. The backend was made for *host, so it is removed before host is destroyed,
  // and host goes before the driver is unloaded so that handles it still has are closed while the
  // driver's callbacks exist.
  void TearDown() override {
    platform::SetDeviceBackend(nullptr);
    host.reset();
    model::UnloadDriver();
  }

  platform::testing::ScopedTestRoot root;
  model::Session session;
  // Declared after session, so it is created later and destroyed earlier. The pointer lets a test
  // end the process early with reset().
  std::unique_ptr<model::UserProcess> host = std::make_unique<model::UserProcess>("host.exe");
};

TEST_F(DeviceBackendFixture, ControlRequestsFollowTheBufferedRules) {
  const platform::Handle device = platform::OpenDevice("\\\\.\\KplatTest\\FileContext");
  ASSERT_NE(device, platform::NO_HANDLE);
  const std::uint32_t value = 0x01020304;
  std::uint32_t echoed = 0;
  const auto reply = platform::DeviceControl(device, testing::CODE_ECHO, &value, 4, &echoed, 4);
  EXPECT_EQ(reply.status, STATUS_SUCCESS);
  EXPECT_EQ(reply.information, 4u);
  EXPECT_EQ(echoed, value);
  // One byte less than the 4 that the echo needs is refused as a whole instead of being cut short.
  EXPECT_EQ(platform::DeviceControl(device, testing::CODE_ECHO, &value, 4, &echoed, 3).status,
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(platform::OpenDevice("\\\\.\\NoSuchDevice"), platform::NO_HANDLE);
  EXPECT_TRUE(platform::CloseObject(device));
  // The failed open of NoSuchDevice adds nothing to the count; the one cleanup belongs to the
  // handle just closed.
  EXPECT_EQ(g_testDriver.cleanups, 1);
}

// What the ASIO driver sees through its device client for success, a warning and an error.
TEST_F(DeviceBackendFixture, RepliesFollowTheBufferedRulesPerStatus) {
  const platform::Handle device = platform::OpenDevice("\\\\.\\KplatTest");
  struct Case {
    NTSTATUS status;
    bool succeeded;
    std::uint32_t information;
    bool copied;
  };
  // The warning is the case to watch: Succeeded() is false, yet the 3 bytes and the information
  // arrive as they do for success. The error delivers neither, although the driver is asked to
  // report 3.
  for (const Case& c : {Case{STATUS_SUCCESS, true, 3, true}, Case{STATUS_BUFFER_OVERFLOW, false, 3, true},
                        Case{STATUS_UNSUCCESSFUL, false, 0, false}}) {
    // Packed, so that the request is 4 + 4 + 1 = 9 bytes long. With normal alignment sizeof would
    // be 12 and the driver would get a different input length.
    const struct __attribute__((packed)) {
      std::uint32_t status;
      std::uint32_t information;
      std::uint8_t fill;
    } reply{static_cast<std::uint32_t>(c.status), 3, 0xAB};
    std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const auto result = platform::DeviceControl(device, testing::CODE_REPLY, &reply, sizeof(reply), out, 4);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.Succeeded(), c.succeeded) << std::hex << c.status;
    EXPECT_EQ(result.information, c.information) << std::hex << c.status;
    // With information 3, out[2] is the last byte that may be copied and out[3] the first that
    // must keep its 0xEE.
    EXPECT_EQ(out[2], c.copied ? 0xAB : 0xEE) << std::hex << c.status;
    EXPECT_EQ(out[3], 0xEE) << "copied past the information";
  }
  platform::CloseObject(device);
}

TEST_F(DeviceBackendFixture, DuplicatedHandleReachesTheSameFileAndCleanupWaitsForIt) {
  const platform::Handle device = platform::OpenDevice("\\\\.\\KplatTest");
  const platform::Handle duplicate = platform::DuplicateFromProcess(platform::CurrentProcessId(), device);
  ASSERT_NE(duplicate, platform::NO_HANDLE);
  EXPECT_TRUE(platform::CloseObject(device));
  // The duplicate still holds the file open, so closing the first handle must not run the cleanup.
  EXPECT_EQ(g_testDriver.cleanups, 0);
  ULONG64 who[2] = {};
  EXPECT_EQ(platform::DeviceControl(duplicate, testing::CODE_WHO, nullptr, 0, who, sizeof(who)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(who[0], host->Id());
  EXPECT_TRUE(platform::CloseObject(duplicate));
  EXPECT_EQ(g_testDriver.cleanups, 1);
  // The number of a closed handle must be refused, not reach the file it once named.
  EXPECT_EQ(platform::DeviceControl(duplicate, testing::CODE_WHO, nullptr, 0, who, sizeof(who)).status,
            platform::DEVICE_STATUS_INVALID_HANDLE);
}

// Three simulated processes of one session take turns behind the device client;
// the one that opened the file exits while the others still use it.
TEST_F(DeviceBackendFixture, DuplicateAfterTheOpeningProcessExitedReachesTheFileThroughAnotherHolder) {
  const platform::Handle device = platform::OpenDevice("\\\\.\\KplatTest");
  auto second = std::make_unique<model::UserProcess>("second.exe");
  auto third = std::make_unique<model::UserProcess>("third.exe");
  // From here on calls are made as the second process, so the duplicate below becomes its handle.
  platform::SetDeviceBackend(model::MakeDeviceBackend(*second));
  const platform::Handle secondCopy = platform::DuplicateFromProcess(platform::CurrentProcessId(), device);
  ASSERT_NE(secondCopy, platform::NO_HANDLE);
  host.reset();  // its handle closes with it; the file stays open through the second process
  EXPECT_EQ(g_testDriver.cleanups, 0);
  platform::SetDeviceBackend(model::MakeDeviceBackend(*third));
  // The opening process is gone, so the source handle has to be the one held by the second
  // process.
  const platform::Handle thirdCopy = platform::DuplicateFromProcess(platform::CurrentProcessId(), secondCopy);
  ASSERT_NE(thirdCopy, platform::NO_HANDLE);
  ULONG64 who[2] = {};
  EXPECT_EQ(platform::DeviceControl(thirdCopy, testing::CODE_WHO, nullptr, 0, who, sizeof(who)).status,
            STATUS_SUCCESS);
  // The driver sees the process that sends the request, not the one that opened the file.
  EXPECT_EQ(who[0], third->Id());
  EXPECT_TRUE(platform::CloseObject(thirdCopy));
  // secondCopy belongs to the second process, so its backend must be back in place before the
  // handle is closed.
  platform::SetDeviceBackend(model::MakeDeviceBackend(*second));
  EXPECT_TRUE(platform::CloseObject(secondCopy));
  EXPECT_EQ(g_testDriver.cleanups, 1);
  platform::CloseObject(device);
  // The installed backend was made for *second, which is destroyed when this test body ends,
  // before TearDown runs. It must not stay installed beyond that.
  platform::SetDeviceBackend(nullptr);
}

TEST_F(DeviceBackendFixture, ReceiveEventHandleIsSetThroughTheDriversReference) {
  const platform::Handle device = platform::OpenDevice("\\\\.\\KplatTest");
  const platform::Handle event = platform::CreateReceiveEvent();
  ASSERT_NE(event, platform::NO_HANDLE);
  EXPECT_EQ(platform::WaitReceiveEvent(event, 5), platform::WaitStatus::TimedOut);
  // The input is the handle value itself, 8 bytes long, which the driver turns into a reference to
  // the event.
  EXPECT_EQ(platform::DeviceControl(device, testing::CODE_SET_EVENT, &event, 8, nullptr, 0).status,
            STATUS_SUCCESS);
  EXPECT_EQ(platform::WaitReceiveEvent(event, 1000), platform::WaitStatus::Signaled);
  EXPECT_EQ(platform::WaitReceiveEvent(event, 5), platform::WaitStatus::TimedOut);  // auto-reset
  EXPECT_TRUE(platform::CloseReceiveEvent(event));
  // Waiting on a closed event reports Failed, which a caller can tell from an ordinary timeout.
  EXPECT_EQ(platform::WaitReceiveEvent(event, 5), platform::WaitStatus::Failed);
  platform::CloseObject(device);
}

}  // namespace
}  // namespace kplat
