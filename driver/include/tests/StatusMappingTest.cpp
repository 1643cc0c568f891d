#include <gtest/gtest.h>

#include <cstdint>

#include "WendrixStatus.h"

namespace wendrix {
namespace {

struct MappingRow {
  std::uint32_t result;
  std::uint32_t completesWith;
};

constexpr MappingRow kMapping[] = {
    // Passed through unchanged.
    {0x00000000, 0x00000000},
    {0x00000103, 0x00000103},
    {0x80000005, 0x80000005},
    {0xC0000001, 0xC0000001},
    {0xC000009A, 0xC000009A},
    {0xC00000BB, 0xC00000BB},
    // NDIS results translated.
    {0xC0010016, 0xC0000023},  // buffer too short -> buffer too small
    {0xC0010014, 0xC0000206},  // invalid length -> invalid buffer size
    {0xC0010015, 0xC000000D},  // invalid data -> invalid parameter
    {0xC0010006, 0x8000001A},  // adapter not found -> no more entries
    {0xC0010011, 0xC00000A3},  // adapter not ready -> device not ready
    // Everything else, successes and warnings included, is a plain failure.
    {0xC0010017, 0xC0000001},  // invalid OID
    {0xC0000023, 0xC0000001},  // an NT value that is not listed
    {0x00000102, 0xC0000001},
    {0x00000001, 0xC0000001},
    {0x80000011, 0xC0000001},
    {0x40010017, 0xC0000001},
    {0xFFFFFFFF, 0xC0000001},
};

TEST(NdisStatusToNtStatus, MapsEveryResultAsTabled) {
  for (const MappingRow& row : kMapping) {
    SCOPED_TRACE(testing::Message() << std::hex << "result 0x" << row.result);
    EXPECT_EQ(static_cast<std::uint32_t>(NdisStatusToNtStatus(MakeStatus(row.result))), row.completesWith);
  }
}

TEST(NdisStatusToNtStatus, NamedValuesAgreeWithTheTable) {
  EXPECT_EQ(NdisStatusToNtStatus(NDIS_STATUS_BUFFER_TOO_SHORT), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(NdisStatusToNtStatus(NDIS_STATUS_INVALID_LENGTH), STATUS_INVALID_BUFFER_SIZE);
  EXPECT_EQ(NdisStatusToNtStatus(NDIS_STATUS_INVALID_DATA), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(NdisStatusToNtStatus(NDIS_STATUS_ADAPTER_NOT_FOUND), STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(NdisStatusToNtStatus(NDIS_STATUS_ADAPTER_NOT_READY), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(NdisStatusToNtStatus(NDIS_STATUS_INVALID_OID), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(NdisStatusToNtStatus(NDIS_STATUS_PENDING), STATUS_PENDING);
}

TEST(NtStatusClasses, SuccessWarningAndError) {
  EXPECT_TRUE(NT_SUCCESS(STATUS_SUCCESS));
  EXPECT_TRUE(NT_SUCCESS(STATUS_TIMEOUT));
  EXPECT_FALSE(NT_SUCCESS(STATUS_BUFFER_OVERFLOW));
  EXPECT_FALSE(NT_ERROR(STATUS_BUFFER_OVERFLOW));
  EXPECT_FALSE(NT_SUCCESS(STATUS_UNSUCCESSFUL));
  EXPECT_TRUE(NT_ERROR(STATUS_UNSUCCESSFUL));
}

}  // namespace
}  // namespace wendrix
