/*
 * Checks the control codes and device names of the shared header against literals written out by
 * hand. One table of codes feeds two tests: the first packs and unpacks each row, the second looks
 * for duplicates. The other two stand alone, one filling a single field of a code at a time, the
 * other comparing the device's names once their prefixes are cut off. The tests share only
 * constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "WendrixIoctl.h"

namespace wendrix {
namespace {

// Only code comes from the header. The other numbers are repeated as literals, so a wrong constant
// there cannot also shift the expectation.
struct CodeRow {
  const char* name;
  std::uint32_t code;
  std::uint32_t number;  // the published number, written out
  std::uint32_t deviceType;
  std::uint32_t access;
  std::uint32_t function;
};

// A new row also needs a higher count in the distinctness test. The first number is 0x12 << 16 | 3
// << 14 | 0x200 << 2 | 0 = 0x12C800.
constexpr CodeRow kCodes[] = {
    {"IOCTL_OPEN_DEVICE", IOCTL_OPEN_DEVICE, 0x12C800, 0x12, 3, 0x200},
    {"IOCTL_QUERY_OID_VALUE", IOCTL_QUERY_OID_VALUE, 0x12C804, 0x12, 3, 0x201},
    {"IOCTL_QUERY_BINDING", IOCTL_QUERY_BINDING, 0x12C80C, 0x12, 3, 0x203},
    {"IOCTL_BIND_WAIT", IOCTL_BIND_WAIT, 0x12C810, 0x12, 3, 0x204},
    {"IOCTL_SET_OID_VALUE", IOCTL_SET_OID_VALUE, 0x12C814, 0x12, 3, 0x205},
    {"IOCTL_WAIT_STATUS_INDICATION", IOCTL_WAIT_STATUS_INDICATION, 0x12C818, 0x12, 3, 0x206},
    {"IOCTL_PROBE_BULK_BUFFER", IOCTL_PROBE_BULK_BUFFER, 0x12E000, 0x12, 3, 0x800},
    {"IOCTL_SET_PACKET_CONFIG", IOCTL_SET_PACKET_CONFIG, 0x12E004, 0x12, 3, 0x801},
    {"IOCTL_GET_TX_ENABLE", IOCTL_GET_TX_ENABLE, 0x12E008, 0x12, 3, 0x802},
    {"IOCTL_SET_TX_ENABLE", IOCTL_SET_TX_ENABLE, 0x12E00C, 0x12, 3, 0x803},
    {"IOCTL_RESET_RINGS", IOCTL_RESET_RINGS, 0x12E010, 0x12, 3, 0x804},
    {"IOCTL_READ_STREAM_STATUS", IOCTL_READ_STREAM_STATUS, 0x12E018, 0x12, 3, 0x806},
    {"IOCTL_SET_AUX_FLAG", IOCTL_SET_AUX_FLAG, 0x12E01C, 0x12, 3, 0x807},
    {"IOCTL_GET_LATCHED_FLAG", IOCTL_GET_LATCHED_FLAG, 0x12E020, 0x12, 3, 0x808},
    {"IOCTL_SET_MULTICAST_ENABLE", IOCTL_SET_MULTICAST_ENABLE, 0x12E024, 0x12, 3, 0x809},
    {"IOCTL_GET_MULTICAST_ENABLE", IOCTL_GET_MULTICAST_ENABLE, 0x12E028, 0x12, 3, 0x80A},
    {"IOCTL_GET_ADAPTER_PAUSED", IOCTL_GET_ADAPTER_PAUSED, 0x12E02C, 0x12, 3, 0x80B},
    {"IOCTL_MAP_RX_RING", IOCTL_MAP_RX_RING, 0x12E040, 0x12, 3, 0x810},
    {"IOCTL_MAP_TX_RING", IOCTL_MAP_TX_RING, 0x12E048, 0x12, 3, 0x812},
    {"IOCTL_KICK_TX", IOCTL_KICK_TX, 0x12E04C, 0x12, 3, 0x813},
    {"IOCTL_CLOSE_DEVICE", IOCTL_CLOSE_DEVICE, 0x12E400, 0x12, 3, 0x900},
    {"IOCTL_REGISTER_RX_EVENT", IOCTL_REGISTER_RX_EVENT, 0x222014, 0x22, 0, 0x805},
};

TEST(ControlCodes, EachCodeIsItsPublishedNumberBuiltFromItsFields) {
  for (const CodeRow& row : kCodes) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.code, row.number);
    EXPECT_EQ(ControlCode(row.deviceType, row.access, row.function, TRANSFER_METHOD_BUFFERED), row.number);
    EXPECT_EQ(ControlCodeDeviceType(row.code), row.deviceType);
    EXPECT_EQ(ControlCodeAccess(row.code), row.access);
    EXPECT_EQ(ControlCodeFunction(row.code), row.function);
    EXPECT_EQ(ControlCodeMethod(row.code), TRANSFER_METHOD_BUFFERED);
  }
}

TEST(ControlCodes, AreDistinctAndLeaveTheUnservedFunction0x811Out) {
  std::set<std::uint32_t> seen;
  for (const CodeRow& row : kCodes) {
    // insert().second is false for a value already in the set, so the message names the later of
    // two equal rows.
    EXPECT_TRUE(seen.insert(row.code).second) << row.name;
  }
  EXPECT_EQ(seen.size(), 22u);
  EXPECT_EQ(seen.count(0x12E044), 0u);
  // Ties the literal above to function 0x811: 0x811 << 2 = 0x2044, plus 0xC000 and 0x120000. A
  // mistyped literal would otherwise pass the absence check unnoticed.
  EXPECT_EQ(ControlCode(DEVICE_TYPE_NETWORK, REQUIRED_ACCESS_READ_WRITE, 0x811, TRANSFER_METHOD_BUFFERED),
            0x12E044u);
}

TEST(ControlCodes, FieldsDoNotBleedIntoEachOther) {
  // The widest values of every field land in their own bits only.
  EXPECT_EQ(ControlCode(0xFFFF, 0, 0, 0), 0xFFFF0000u);
  EXPECT_EQ(ControlCode(0, 3, 0, 0), 0x0000C000u);
  // Twelve bits from bit 2 up: 0xFFF << 2 = 0x3FFC, ending just below the access bits at 14.
  EXPECT_EQ(ControlCode(0, 0, 0xFFF, 0), 0x00003FFCu);
  EXPECT_EQ(ControlCode(0, 0, 0, 3), 0x00000003u);
}

TEST(ControlDeviceNames, KernelLinkAndUserPathNameTheSameDevice) {
  const std::u16string device(CONTROL_DEVICE_NAME);
  const std::u16string link(CONTROL_DEVICE_LINK);
  const std::string user(CONTROL_DEVICE_USER_PATH);
  // rfind at position 0 can match only at the start, which makes it a prefix test. ASSERT stops on
  // a mismatch, before substr cuts at lengths that fit only these prefixes.
  ASSERT_EQ(device.rfind(u"\\Device\\", 0), 0u);
  ASSERT_EQ(link.rfind(u"\\??\\", 0), 0u);
  ASSERT_EQ(user.rfind("\\\\.\\", 0), 0u);
  const std::u16string deviceLeaf = device.substr(8);
  EXPECT_EQ(link.substr(4), deviceLeaf);
  // The user path is the link's name plus a tail that the driver ignores.
  const std::u16string userWide(user.begin(), user.end());
  // Takes one character more than the leaf, so a longer device name with the same beginning fails.
  EXPECT_EQ(userWide.substr(4, deviceLeaf.size() + 1), deviceLeaf + u"\\");
}

}  // namespace
}  // namespace wendrix
