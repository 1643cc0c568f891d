/*
 * Pins the byte layout of the records and of the ring that the shared headers define. Records are
 * filled through their fields, copied to raw bytes and compared with literals at fixed offsets;
 * the binding reply is also read back through the offsets it carries. The ring tests check how a
 * running position becomes a place in the mapping. Multi-byte numbers are expected lowest byte
 * first, as on a little-endian machine, except the packet configuration's two addresses, which
 * stay in network order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "WendrixRecords.h"

namespace wendrix {
namespace {

// Copies the whole object, padding included, so comparing the result also checks the record's
// size. Record must be trivially copyable for memcpy to be valid.
template <typename Record>
std::vector<std::uint8_t> BytesOf(const Record& record) {
  std::vector<std::uint8_t> bytes(sizeof(Record));
  std::memcpy(bytes.data(), &record, sizeof(Record));
  return bytes;
}

// Keeps the bytes in the given order in memory, whatever the host's byte order. The number itself
// does depend on it: 239, 1, 2, 0 reads as 0x000201EF on a little-endian host.
std::uint32_t FromWireBytes(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

TEST(PacketConfig, ByteImageOfA96kConfigurationWithZeroGaps) {
  PacketConfig config{};
  config.SampleRate = 96000;
  // One channel's share of a packet: 48 samples x 3 bytes.
  config.BytesPerChannelPerPacket = 144;
  config.InputChannels = 64;
  config.OutputChannels = 16;
  config.SamplesPerPacket = 48;
  config.BytesPerSample = 3;
  config.Valid = 1;
  config.BufferSize = 256;
  config.MulticastBase = FromWireBytes(239, 1, 2, 0);
  config.InterfaceAddress = FromWireBytes(192, 168, 1, 10);

  std::vector<std::uint8_t> expected = {
      0x00, 0x77, 0x01, 0x00,  // 96000
      144,  0,    0,    0,     // bytes per channel per packet, gap
      64,   0,    0,    0,     // inputs
      16,   0,    0,    0,     // outputs
      48,   0,    3,    0,     // samples per packet, gap, bytes per sample
      1,    0,    0,    0,     // valid, gap
      0x00, 0x01, 0x00, 0x00,  // 256
      239,  1,    2,    0,     // McastBase, network order
      192,  168,  1,    10,    // InterfaceIP, network order
  };
  // The rows above make 36 bytes, so 32 zero bytes follow and the record must be exactly 68 bytes
  // long.
  expected.resize(68, 0);  // Reserved
  EXPECT_EQ(BytesOf(config), expected);
}

TEST(RingFormat, PositionsWrapOntoSlotsAfterTheHeader) {
  constexpr std::uint32_t kSlot = 9216;  // 64 channels x 48 samples x 3 bytes
  struct Case {
    std::uint64_t position;
    std::uint32_t slot;
    std::uint64_t offset;
  };
  // Positions keep counting and only the slot wraps, modulo 5000. The last case needs all 64 bits:
  // 2^40 + 3 gives slot 2779, while a position cut to 32 bits would give slot 3.
  const Case cases[] = {
      {0, 0, 192},
      {1, 1, 192 + kSlot},
      {4999, 4999, 192 + 4999ull * kSlot},
      {5000, 0, 192},
      {10001, 1, 192 + kSlot},
      {(1ull << 40) + 3, static_cast<std::uint32_t>(((1ull << 40) + 3) % 5000),
       192 + (((1ull << 40) + 3) % 5000) * kSlot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(RingSlotIndex(c.position), c.slot);
    EXPECT_EQ(RingSlotOffset(c.position, kSlot), c.offset);
  }
  // The last slot ends exactly where the mapping ends.
  EXPECT_EQ(RingSlotOffset(4999, kSlot) + kSlot, RingMappedSize(kSlot));
  // 192 header bytes + 5000 slots x 9216 bytes.
  EXPECT_EQ(RingMappedSize(kSlot), 46080192u);
  EXPECT_EQ(RingMappedSize(0), 192u);  // a binding opened before any configuration
}

TEST(RingFormat, HeaderPositionsSitOnTheirOwnCacheLines) {
  // The alignment makes offsets 0, 64 and 128 starts of 64-byte cache lines. With the two
  // positions on separate lines, a write to one does not invalidate the line that holds the other.
  alignas(64) std::uint8_t block[RING_HEADER_SIZE] = {};
  auto* header = reinterpret_cast<RingHeader*>(block);
  header->ProducedPosition = 0x1111111111111111ull;
  header->ConsumedPosition = 0x2222222222222222ull;
  header->SlotSize = 0x33333333;
  header->SlotCount = RING_SLOT_COUNT;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(block[i], 0x11);
    EXPECT_EQ(block[64 + i], 0x22);
  }
  EXPECT_EQ(block[8], 0);
  EXPECT_EQ(block[128], 0x33);
  EXPECT_EQ(block[132], 0x88);  // 5000 = 0x1388
  EXPECT_EQ(block[133], 0x13);
}

TEST(RingMapping, ByteImage) {
  RingMapping mapping{};
  // Uses bits above the low 32, so an address field narrowed to 32 bits would fail the comparison.
  mapping.UserAddress = 0x00007F0012345000ull;
  mapping.MappedSize = 0x0041EB00;
  mapping.SlotSize = 1728;
  mapping.SlotCount = RING_SLOT_COUNT;
  mapping.Status = 0xC0000001;
  const std::vector<std::uint8_t> expected = {
      0x00, 0x50, 0x34, 0x12, 0x00, 0x7F, 0x00, 0x00,  // address
      0x00, 0xEB, 0x41, 0x00,                          // mapped size
      0xC0, 0x06, 0x00, 0x00,                          // 1728
      0x88, 0x13, 0x00, 0x00,                          // 5000
      0x01, 0x00, 0x00, 0xC0,                          // status
  };
  EXPECT_EQ(BytesOf(mapping), expected);
}

TEST(StreamStatus, FillsExactly1740BytesOfTheClientsLargerBuffer) {
  StreamStatus status{};
  // Eleven bytes are the ten characters and their terminator.
  std::memcpy(status.SessionName[1], "Stage left", 11);
  status.GroupAddress[1] = 0xEF010215;  // 239.1.2.21, host order
  status.Channels[1] = 8;

  // Four bytes larger than the record and filled with a marker, so the loops below can tell the
  // record's zeroed tail from bytes the copy never reached.
  std::uint8_t reply[1744];
  std::memset(reply, 0xA5, sizeof(reply));
  std::memcpy(reply, &status, sizeof(status));

  EXPECT_EQ(std::memcmp(reply + 100, "Stage left", 11), 0);
  // Host order puts the lowest byte first: 0xEF010215 is stored as 15 02 01 EF, the reverse of the
  // network-order addresses in PacketConfig.
  EXPECT_EQ(reply[1600 + 4], 0x15);
  EXPECT_EQ(reply[1600 + 7], 0xEF);
  EXPECT_EQ(reply[1664 + 4], 8);
  for (int i = 1728; i < 1740; ++i) {
    EXPECT_EQ(reply[i], 0) << i;
  }
  for (int i = 1740; i < 1744; ++i) {
    EXPECT_EQ(reply[i], 0xA5) << i;  // left as it was
  }
}

TEST(BindingInfo, ReplyLeadsToBothNamesAndTheirTerminators) {
  const std::u16string device = u"\\DEVICE\\{veth0}";
  const std::u16string friendly = u"Test adapter";
  // Lengths count bytes, not characters, and leave the terminator out: 15 characters give 30, and
  // the friendly name's 12 give 24.
  const auto nameBytes = static_cast<std::uint32_t>(device.size() * 2);
  const auto descriptionBytes = static_cast<std::uint32_t>(friendly.size() * 2);

  BindingInfo head{};
  head.Index = 2;
  head.NameOffset = sizeof(BindingInfo);
  head.NameLength = nameBytes;
  // The 2 skips the first name's terminator: 24 + 30 + 2 = 56. The whole reply is then 56 + 24 + 2
  // = 82 bytes.
  head.DescriptionOffset = sizeof(BindingInfo) + nameBytes + 2;
  head.DescriptionLength = descriptionBytes;
  head.Flags = BINDING_STATE_BOUND | BINDING_FLAG_ATTACHED | BINDING_FLAG_LINK_DOWN;

  // The reply as the driver lays it out; information = DescriptionOffset + DescriptionLength + 2.
  std::vector<std::uint8_t> reply(head.DescriptionOffset + descriptionBytes + 2, 0xFF);
  std::memcpy(reply.data(), &head, sizeof(head));
  std::memcpy(reply.data() + head.NameOffset, device.data(), nameBytes);
  // The buffer starts as 0xFF, so both bytes of each UTF-16 terminator have to be written
  // explicitly.
  reply[head.NameOffset + nameBytes] = reply[head.NameOffset + nameBytes + 1] = 0;
  std::memcpy(reply.data() + head.DescriptionOffset, friendly.data(), descriptionBytes);
  reply[reply.size() - 2] = reply[reply.size() - 1] = 0;

  BindingInfo read;
  std::memcpy(&read, reply.data(), sizeof(read));
  EXPECT_EQ(read.NameOffset, 24u);
  // The state is a value within the mask, so it is compared after masking; the other flags are
  // tested as bits.
  EXPECT_EQ(read.Flags & BINDING_STATE_MASK, BINDING_STATE_BOUND);
  EXPECT_EQ(read.Flags & BINDING_ATTACH_MASK, BINDING_FLAG_ATTACHED);
  EXPECT_EQ(read.Flags & BINDING_FLAG_UNBIND_REQUESTED, 0u);
  std::u16string readName(read.NameLength / 2, u'\0');
  std::memcpy(readName.data(), reply.data() + read.NameOffset, read.NameLength);
  std::u16string readFriendly(read.DescriptionLength / 2, u'\0');
  std::memcpy(readFriendly.data(), reply.data() + read.DescriptionOffset, read.DescriptionLength);
  EXPECT_EQ(readName, device);
  EXPECT_EQ(readFriendly, friendly);
}

TEST(BindingFlags, StateAttachAndSingleFlagsNeverOverlap) {
  const std::uint32_t states[] = {BINDING_STATE_CLOSED, BINDING_STATE_OPENING, BINDING_STATE_OPEN_FAILED,
                                  BINDING_STATE_BOUND, BINDING_STATE_CLOSING};
  for (std::uint32_t state : states) {
    EXPECT_EQ(state & ~BINDING_STATE_MASK, 0u) << state;
  }
  const std::uint32_t flags[] = {BINDING_FLAG_ATTACHED, BINDING_FLAG_RESETTING, BINDING_FLAG_LINK_DOWN,
                                 BINDING_FLAG_UNBIND_REQUESTED};
  // Collects the bits taken so far, starting with the state field, so each flag is checked against
  // the states and all flags before it.
  std::uint32_t all = BINDING_STATE_MASK;
  for (std::uint32_t flag : flags) {
    EXPECT_EQ(all & flag, 0u) << std::hex << flag;
    all |= flag;
  }
  EXPECT_EQ(BINDING_FLAG_ATTACHED & BINDING_ATTACH_MASK, BINDING_FLAG_ATTACHED);
}

TEST(VariableRecords, HeadsEndWhereTheirDataBegins) {
  // Both records use this buffer in turn. The second copy overwrites the first record and its
  // data, so the OID checks must come before it.
  std::uint8_t buffer[OID_VALUE_RECORD_MIN_SIZE + 8] = {};
  OidValueRecord oid{0x0001010E, 0};  // OID_GEN_CURRENT_PACKET_FILTER
  std::memcpy(buffer, &oid, sizeof(oid));
  const std::uint32_t filter = 0x2;
  std::memcpy(buffer + OID_VALUE_DATA_OFFSET, &filter, sizeof(filter));
  EXPECT_EQ(buffer[0], 0x0E);
  EXPECT_EQ(buffer[2], 0x01);
  // The data's first byte at offset 8 shows that the OID head is 8 bytes long; the indication's
  // head takes 12.
  EXPECT_EQ(buffer[8], 0x02);

  StatusIndicationRecord indication{0x40010017, STATUS_INDICATION_DATA_OFFSET, 4};
  std::memcpy(buffer, &indication, sizeof(indication));
  EXPECT_EQ(buffer[4], 12);
  EXPECT_EQ(buffer[8], 4);
}

}  // namespace
}  // namespace wendrix
