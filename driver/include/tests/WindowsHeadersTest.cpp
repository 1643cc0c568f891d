// The ASIO driver includes the shared headers next to the Windows SDK's:
// nothing may clash, and the codes must equal what CTL_CODE makes of them.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include "WendrixIoctl.h"
#include "WendrixRecords.h"
#include "WendrixStatus.h"

namespace {

TEST(WindowsHeaders, CodesEqualTheSdkMacroResults) {
  EXPECT_EQ(wendrix::IOCTL_OPEN_DEVICE,
            static_cast<std::uint32_t>(
                CTL_CODE(FILE_DEVICE_NETWORK, 0x200, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)));
  EXPECT_EQ(wendrix::IOCTL_CLOSE_DEVICE,
            static_cast<std::uint32_t>(
                CTL_CODE(FILE_DEVICE_NETWORK, 0x900, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)));
  EXPECT_EQ(
      wendrix::IOCTL_REGISTER_RX_EVENT,
      static_cast<std::uint32_t>(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS)));
}

TEST(WindowsHeaders, SdkStatusMacrosSurviveTheSharedHeader) {
  EXPECT_EQ(static_cast<DWORD>(STATUS_TIMEOUT), 0x102u);
  EXPECT_EQ(static_cast<DWORD>(STATUS_PENDING), 0x103u);
  EXPECT_EQ(wendrix::NdisStatusToNtStatus(wendrix::NDIS_STATUS_ADAPTER_NOT_FOUND),
            wendrix::STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(sizeof(wendrix::StreamStatus), 1740u);
}

}  // namespace
