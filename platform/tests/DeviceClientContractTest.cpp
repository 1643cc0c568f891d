#include <gtest/gtest.h>

#include "platform/DeviceClient.h"

// The device client's failure paths, the same on both systems: no device, a
// handle that is none, an event that is none.

namespace {

using namespace platform;

TEST(DeviceClientContract, NoDeviceAndNoHandleFailClearly) {
  EXPECT_EQ(OpenDevice("\\\\.\\KemvoNoSuchDevice"), NO_HANDLE);
#ifndef _WIN32
  // Without a backend there is no device at all; on Windows it exists only with its driver.
  EXPECT_EQ(OpenDevice(CONTROL_DEVICE_PATH), NO_HANDLE);
#endif
  constexpr Handle kBogus = 0x7FFFFFF0;
  unsigned char output[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  const DeviceReply reply = DeviceControl(kBogus, 0x222004, nullptr, 0, output, sizeof output);
  EXPECT_EQ(reply.status, DEVICE_STATUS_INVALID_HANDLE);
  EXPECT_FALSE(reply.Succeeded());
  EXPECT_EQ(reply.information, 0u);
  EXPECT_EQ(output[0], 0xAA) << "an error writes no output";
  EXPECT_EQ(DeviceControl(NO_HANDLE, 0x222004, nullptr, 0, nullptr, 0).status, DEVICE_STATUS_INVALID_HANDLE);
  EXPECT_FALSE(CloseObject(kBogus));
  EXPECT_EQ(WaitReceiveEvent(NO_HANDLE, 0), WaitStatus::Failed);
  EXPECT_FALSE(CloseReceiveEvent(NO_HANDLE));
}

}  // namespace
