// Files, bindings and the control codes as a client sees them.
#include <gtest/gtest.h>

#include <cstring>

#include "DriverFixture.h"
#include "WendrixConstants.h"

namespace wendrix::test {
namespace {

// Drives the driver's control codes from a modelled user process and checks both sides: the status
// and byte count the client gets back, and the adapter's packet filter, multicast list and pool
// allocations. A file is opened on the device first, then attached to an adapter by name, and may
// then configure and map rings. Configuration and the transmit flag outlast a close, while ring
// sizes are settled at the open, so several tests close and reopen to see an effect. Each test
// gets its own driver, adapter, process and file.
constexpr std::uint32_t kNotServed[] = {0x12E044, 0x12E014, 0x12C808, 0x222018, 0};

// Declaration order matters here: adapter_ comes from driver_ and file_ needs host_. Destruction
// runs in reverse, so the file goes before its process and the driver goes last.
class ControlDevice : public ::testing::Test {
 protected:
  LoadedDriver driver_;
  MemoryAdapter& adapter_ = driver_.AddAdapter();
  UserProcess host_{"host"};
  DeviceFile file_{host_};
};

TEST_F(ControlDevice, UnknownCodesAreNotSupported) {
  std::uint8_t buffer[64] = {};
  for (std::uint32_t code : kNotServed) {
    // Both directions carry a 64-byte buffer, so the refusal comes from the code itself and not
    // from a missing buffer.
    const IoResult r = file_.Ioctl(code, buffer, sizeof(buffer), buffer, sizeof(buffer));
    EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED) << std::hex << code;
    EXPECT_EQ(r.information, 0u) << std::hex << code;
  }
}

TEST_F(ControlDevice, AnyPathAfterTheDeviceNameOpensAFreshFile) {
  for (const char16_t* path : {u"\\\\.\\Wendrix", u"\\\\.\\Wendrix\\FileContext", u"\\\\.\\Wendrix\\x\\y"}) {
    Handle h = 0;
    ASSERT_EQ(host_.Open(path, &h), STATUS_SUCCESS);
    DeviceFile file(host_, h);
    EXPECT_EQ(file.GetByte(IOCTL_GET_TX_ENABLE), 0xEE);  // no binding: nothing written
    // Closing fails on a file that was never attached, which shows that a new handle starts
    // without a binding whatever path opened it.
    EXPECT_EQ(file.Ioctl(IOCTL_CLOSE_DEVICE).status, STATUS_UNSUCCESSFUL);
  }
  std::uint8_t byte = 0;
  // Reads and writes move no bytes. The test checks the count alone and leaves the status open.
  EXPECT_EQ(host_.Read(file_.Raw(), &byte, 1).information, 0u);
  EXPECT_EQ(host_.Write(file_.Raw(), &byte, 1).information, 0u);
}

TEST_F(ControlDevice, QueryBindingDescribesTheBoundAdapters) {
  std::vector<std::uint8_t> buffer(512, 0xCC);
  std::uint32_t index = 0;
  std::memcpy(buffer.data(), &index, 4);
  IoResult r = file_.Ioctl(IOCTL_QUERY_BINDING, &index, 4, buffer.data(), buffer.size());
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  BindingInfo info;
  std::memcpy(&info, buffer.data(), sizeof(info));
  const std::u16string name = adapter_.DeviceName();
  const std::u16string description = u"Model Ethernet Adapter";
  // The record is a fixed 24-byte part, then the name, then the description, each followed by a
  // 2-byte terminator that the length fields leave out. The 22-character description gives a
  // DescriptionLength of 44, so the whole reply is 24 + NameLength + 2 + 44 + 2 bytes.
  EXPECT_EQ(info.NameOffset, 24u);
  EXPECT_EQ(info.NameLength, name.size() * 2);
  EXPECT_EQ(info.DescriptionOffset, 24 + 2 + info.NameLength);
  EXPECT_EQ(info.DescriptionLength, description.size() * 2);
  EXPECT_EQ(info.Flags, BINDING_STATE_BOUND);
  EXPECT_EQ(r.information, info.DescriptionOffset + info.DescriptionLength + 2);
  EXPECT_EQ(file_.BindingName(0), name);

  // One byte short: overflow with nothing copied back; an index past the end: no more entries.
  const std::size_t exact = 24 + info.NameLength + info.DescriptionLength + 4;
  r = file_.Ioctl(IOCTL_QUERY_BINDING, &index, 4, buffer.data(), exact - 1);
  EXPECT_EQ(r.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(r.information, 0u);
  index = 1;
  // The buffer is full size again, so the refusal can come from the index alone: one adapter is
  // bound and index 1 is past it.
  r = file_.Ioctl(IOCTL_QUERY_BINDING, &index, 4, buffer.data(), buffer.size());
  EXPECT_EQ(r.status, STATUS_NO_MORE_ENTRIES);
  // The index must come in as input.
  r = file_.Ioctl(IOCTL_QUERY_BINDING, nullptr, 0, buffer.data(), buffer.size());
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(ControlDevice, LinkDownAtBindUntilALinkStateSaysConnected) {
  kplat::model::AdapterConfig config;
  config.ifName = "eth1";
  // An unknown media state at bind time counts as link down, not as connected.
  config.connectState = kplat::MediaConnectStateUnknown;
  MemoryAdapter& second = driver_.AddAdapter(config);
  std::vector<std::uint8_t> buffer(512, 0);
  // Index 0 is the fixture's adapter, so the one added here is found at 1.
  std::uint32_t index = 1;
  ASSERT_EQ(file_.Ioctl(IOCTL_QUERY_BINDING, &index, 4, buffer.data(), buffer.size()).status, STATUS_SUCCESS);
  BindingInfo info;
  std::memcpy(&info, buffer.data(), sizeof(info));
  EXPECT_EQ(info.Flags, BINDING_STATE_BOUND | BINDING_FLAG_LINK_DOWN);
  second.SetLinkState(kplat::MediaConnectStateConnected);
  ASSERT_EQ(file_.Ioctl(IOCTL_QUERY_BINDING, &index, 4, buffer.data(), buffer.size()).status, STATUS_SUCCESS);
  std::memcpy(&info, buffer.data(), sizeof(info));
  EXPECT_EQ(info.Flags, BINDING_STATE_BOUND);
}

TEST_F(ControlDevice, OpenNeedsTheExactNameAndAFreeBinding) {
  const std::u16string name = adapter_.DeviceName();
  std::u16string upper = name;
  // Folds ASCII letters only, for example 'a' (97) to 'A' (65), to get a name that differs in case
  // alone.
  for (char16_t& c : upper) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  std::u16string withTerminator = name;
  // The extra zero counts towards the length, so a client that sends its terminator does not
  // match.
  withTerminator.push_back(0);
  EXPECT_EQ(file_.OpenBinding(withTerminator).status, STATUS_UNSUCCESSFUL);
  // A name without lower-case letters would fold to itself and open successfully, so the check is
  // skipped then.
  if (upper != name) {
    EXPECT_EQ(file_.OpenBinding(upper).status, STATUS_UNSUCCESSFUL);
  }
  ASSERT_EQ(file_.OpenBinding(name).status, STATUS_SUCCESS);
  EXPECT_NE(adapter_.PacketFilter() & kplat::NDIS_PACKET_TYPE_MULTICAST, 0u);
  // The status tells two refusals apart: busy when this file is already attached, unsuccessful
  // when another file holds the binding.
  EXPECT_EQ(file_.OpenBinding(name).status, STATUS_DEVICE_BUSY);

  // A second file on the same adapter is refused; the first keeps its binding.
  DeviceFile second(host_);
  EXPECT_EQ(second.OpenBinding(name).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(file_.SetByte(IOCTL_SET_TX_ENABLE, 1).status, STATUS_SUCCESS);
  EXPECT_EQ(file_.GetByte(IOCTL_GET_TX_ENABLE), 1);

  // After the close the second file may have it; TxEnable survives.
  EXPECT_EQ(file_.Ioctl(IOCTL_CLOSE_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(adapter_.PacketFilter() & kplat::NDIS_PACKET_TYPE_MULTICAST, 0u);
  ASSERT_EQ(second.OpenBinding(name).status, STATUS_SUCCESS);
  // The second file never set the flag, so the 1 it reads was kept by the binding and not by the
  // first file.
  EXPECT_EQ(second.GetByte(IOCTL_GET_TX_ENABLE), 1);
}

TEST_F(ControlDevice, RingsFollowTheConfigurationOfTheLastOpen) {
  const std::u16string name = adapter_.DeviceName();
  ASSERT_EQ(file_.OpenBinding(name).status, STATUS_SUCCESS);
  RingMapping rx = file_.Map(IOCTL_MAP_RX_RING);
  RingMapping tx = file_.Map(IOCTL_MAP_TX_RING);
  ASSERT_EQ(rx.Status, 0u);
  EXPECT_EQ(rx.SlotSize, 0u);  // opened before any configuration
  // With a slot size of 0 there is no slot data, yet the ring still maps its fixed 192 bytes.
  EXPECT_EQ(rx.MappedSize, 192u);
  EXPECT_EQ(tx.SlotSize, 0u);

  const IoResult r = file_.Configure(MakePacketConfig(48000, 16, 16));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 68u);
  // The existing ring stays as it is while attached; a client must close and open again to get
  // slots of the new size.
  EXPECT_EQ(file_.Map(IOCTL_MAP_RX_RING).SlotSize, 0u);  // not resized by the configuration

  ASSERT_EQ(file_.Ioctl(IOCTL_CLOSE_DEVICE).status, STATUS_SUCCESS);
  ASSERT_EQ(file_.OpenBinding(name).status, STATUS_SUCCESS);
  const RingMapping rx2 = file_.Map(IOCTL_MAP_RX_RING);
  const RingMapping tx2 = file_.Map(IOCTL_MAP_TX_RING);
  // 16 channels * 24 * 3 is 1152 bytes a slot. With 5000 slots and the fixed 192 bytes, the
  // mapping comes to 5,760,192 bytes.
  EXPECT_EQ(rx2.SlotSize, 16u * 24 * 3);
  EXPECT_EQ(rx2.SlotCount, 5000u);
  EXPECT_EQ(rx2.MappedSize, 16u * 24 * 3 * 5000 + 192);
  EXPECT_EQ(tx2.SlotSize, 16u * 24 * 3);
  EXPECT_NE(rx2.UserAddress, 0u);
  EXPECT_TRUE(host_.IsMapped(reinterpret_cast<void*>(rx2.UserAddress), rx2.MappedSize));
  // Mapping again gives the same record.
  const RingMapping again = file_.Map(IOCTL_MAP_RX_RING);
  // The comparison covers the user address too, so a repeated request returns the existing mapping
  // and does not make a second one.
  EXPECT_EQ(std::memcmp(&again, &rx2, sizeof(again)), 0);
}

TEST_F(ControlDevice, MappingRepliesWithoutARing) {
  IoResult r;
  RingMapping m = file_.Map(IOCTL_MAP_RX_RING, &r);
  // On an unattached file the request itself succeeds and the failure is in the reply's Status
  // field, so a client has to check both.
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 24u);
  EXPECT_EQ(m.Status, static_cast<std::uint32_t>(STATUS_UNSUCCESSFUL));
  EXPECT_EQ(m.UserAddress, 0u);
  EXPECT_EQ(m.SlotSize, 0u);
  RingMapping shortReply{};
  // One byte less than the 24-byte reply. Here the request itself fails, unlike the full-size case
  // above.
  r = file_.Ioctl(IOCTL_MAP_RX_RING, nullptr, 0, &shortReply, 23);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  r = file_.Ioctl(IOCTL_MAP_TX_RING, nullptr, 0, nullptr, 0);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
}

TEST_F(ControlDevice, RefusedConfigurationChangesNothing) {
  ASSERT_EQ(file_.OpenBinding(adapter_.DeviceName()).status, STATUS_SUCCESS);
  ASSERT_EQ(file_.Configure(MakePacketConfig(48000, 16, 16)).status, STATUS_SUCCESS);
  const std::size_t listBefore = adapter_.MulticastList().size();
  // One entry for the SAP group plus two receive groups, as 16 channels are split into groups of
  // 8.
  EXPECT_EQ(listBefore, 3u);
  PacketConfig tooMany = MakePacketConfig(96000, 16, 72);
  EXPECT_EQ(file_.Configure(tooMany).status, STATUS_UNSUCCESSFUL);
  PacketConfig tooWide = MakePacketConfig(96000, 65, 16);
  EXPECT_EQ(file_.Configure(tooWide).status, STATUS_UNSUCCESSFUL);
  PacketConfig shortInput = MakePacketConfig(48000, 16, 16);
  // 67 is one byte short of the full 68-byte configuration.
  EXPECT_EQ(file_.Ioctl(IOCTL_SET_PACKET_CONFIG, &shortInput, 67, nullptr, 0).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(adapter_.MulticastList().size(), listBefore);
  // The rings of the next open still use 48000 Hz and 16 + 16 channels.
  ASSERT_EQ(file_.Ioctl(IOCTL_CLOSE_DEVICE).status, STATUS_SUCCESS);
  ASSERT_EQ(file_.OpenBinding(adapter_.DeviceName()).status, STATUS_SUCCESS);
  // Still 1152 bytes, so none of the three refused requests replaced the stored configuration.
  EXPECT_EQ(file_.Map(IOCTL_MAP_RX_RING).SlotSize, 16u * 24 * 3);

  // Negative output channels: no stream, a send slot of 0, the SAP group alone in the list.
  PacketConfig negative = MakePacketConfig(48000, 16, static_cast<std::uint32_t>(-16));
  EXPECT_EQ(file_.Configure(negative).status, STATUS_SUCCESS);
  EXPECT_EQ(adapter_.MulticastList().size(), 1u);
  ASSERT_EQ(file_.Ioctl(IOCTL_CLOSE_DEVICE).status, STATUS_SUCCESS);
  ASSERT_EQ(file_.OpenBinding(adapter_.DeviceName()).status, STATUS_SUCCESS);
  EXPECT_EQ(file_.Map(IOCTL_MAP_TX_RING).SlotSize, 0u);
}

TEST_F(ControlDevice, MulticastListOfTheReceiveGroups) {
  ASSERT_EQ(file_.OpenBinding(adapter_.DeviceName()).status, STATUS_SUCCESS);
  ASSERT_EQ(file_.Configure(MakePacketConfig(48000, 64, 64)).status, STATUS_SUCCESS);
  const auto list = adapter_.MulticastList();
  ASSERT_EQ(list.size(), 9u);
  // An IPv4 group maps to the prefix 01-00-5E and the low 23 bits of its address, so the fourth
  // byte never exceeds 7F. The SAP group comes first; the eight receive groups for 64 channels
  // follow with consecutive last bytes, 0x14 to 0x1B.
  EXPECT_EQ(list[0], (kplat::model::MacAddress{0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFF}));
  EXPECT_EQ(list[1], (kplat::model::MacAddress{0x01, 0x00, 0x5E, 0x45, 0x01, 0x14}));
  EXPECT_EQ(list[8], (kplat::model::MacAddress{0x01, 0x00, 0x5E, 0x45, 0x01, 0x1B}));
}

// Closing the last handle of an attached file lets the binding go, with
// multicast reception off and the rings freed, while the binding stays.
TEST_F(ControlDevice, CleanupDetachesAndAnotherFileMayAttach) {
  // A process of its own keeps its mapping count separate from that of host_.
  UserProcess other("other host");
  {
    DeviceFile first(other);
    ASSERT_EQ(first.OpenBinding(adapter_.DeviceName()).status, STATUS_SUCCESS);
    ASSERT_EQ(first.Map(IOCTL_MAP_RX_RING).Status, 0u);
    Handle duplicate = 0;
    ASSERT_EQ(other.DuplicateHandle(first.Raw(), other, &duplicate), STATUS_SUCCESS);
    first.Close();  // a duplicate still holds the file open
    EXPECT_NE(adapter_.PacketFilter() & kplat::NDIS_PACKET_TYPE_MULTICAST, 0u);
    ASSERT_EQ(other.Close(duplicate), STATUS_SUCCESS);
  }
  EXPECT_EQ(adapter_.PacketFilter() & kplat::NDIS_PACKET_TYPE_MULTICAST, 0u);
  EXPECT_EQ(other.MappingCount(), 0u);
  EXPECT_EQ(kplat::model::LiveAllocations(kplat::PoolTag("LGxR")), 0u);
  // The binding is still listed after the detach, and the open below shows that it is free again.
  EXPECT_EQ(file_.BindingName(0), adapter_.DeviceName());
  EXPECT_EQ(file_.OpenBinding(adapter_.DeviceName()).status, STATUS_SUCCESS);
}

// An open that fails at the filter leaves its streaming resources with the
// binding for its next open; they go with the binding when it is unbound.
TEST_F(ControlDevice, ResourcesOfAFailedOpenGoWithTheBinding) {
  // Makes the packet filter request fail, a step the open reaches after it has allocated its
  // rings.
  adapter_.FailOid(kplat::OID_GEN_CURRENT_PACKET_FILTER, NDIS_STATUS_FAILURE);
  EXPECT_EQ(file_.OpenBinding(adapter_.DeviceName()).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(file_.Ioctl(IOCTL_CLOSE_DEVICE).status, STATUS_UNSUCCESSFUL);  // not attached
  EXPECT_EQ(kplat::model::LiveAllocations(kplat::PoolTag("LGxR")), 1u);
  ASSERT_EQ(adapter_.Unbind(), NDIS_STATUS_SUCCESS);
  for (const kplat::ULONG tag :
       {kplat::PoolTag("LGxR"), kplat::PoolTag("LGxT"), kplat::PoolTag("Pack"), kplat::PoolTag("Nuio")}) {
    EXPECT_EQ(kplat::model::LiveAllocations(tag), 0u) << std::hex << tag;
  }
}

// Status indications come at PASSIVE_LEVEL or DISPATCH_LEVEL; at either, the
// reset and link flags follow them and a parked request gets the indication.
TEST_F(ControlDevice, StatusIndicationsAtEitherLevel) {
  // Reads the flags through a query, which works on an unattached file. The check inside is EXPECT
  // because ASSERT returns without a value and cannot be used in a lambda that returns one.
  auto flags = [this] {
    std::vector<std::uint8_t> buffer(512, 0);
    std::uint32_t index = 0;
    EXPECT_EQ(file_.Ioctl(IOCTL_QUERY_BINDING, &index, 4, buffer.data(), buffer.size()).status,
              STATUS_SUCCESS);
    BindingInfo info;
    std::memcpy(&info, buffer.data(), sizeof(info));
    return info.Flags;
  };
  constexpr kplat::KIRQL kLevels[] = {kplat::PASSIVE_LEVEL, kplat::DISPATCH_LEVEL};
  for (const kplat::KIRQL irql : kLevels) {
    SCOPED_TRACE(static_cast<int>(irql));
    // Each flag is set and then cleared again, so the second level starts from the same bound
    // state as the first.
    adapter_.IndicateStatus(NDIS_STATUS_RESET_START, {}, irql);
    EXPECT_EQ(flags(), BINDING_STATE_BOUND | BINDING_FLAG_RESETTING);
    adapter_.IndicateStatus(NDIS_STATUS_RESET_END, {}, irql);
    EXPECT_EQ(flags(), BINDING_STATE_BOUND);
    adapter_.SetLinkState(kplat::MediaConnectStateDisconnected, irql);
    EXPECT_EQ(flags(), BINDING_STATE_BOUND | BINDING_FLAG_LINK_DOWN);
    adapter_.SetLinkState(kplat::MediaConnectStateConnected, irql);
    EXPECT_EQ(flags(), BINDING_STATE_BOUND);
  }

  ASSERT_EQ(file_.OpenBinding(adapter_.DeviceName()).status, STATUS_SUCCESS);
  for (const kplat::KIRQL irql : kLevels) {
    SCOPED_TRACE(static_cast<int>(irql));
    std::vector<std::uint8_t> reply(64, 0xCC);
    // The request is sent before the indication so that it is already waiting. The reply buffer
    // has to live until it completes.
    auto parked = host_.DeviceIoControlAsync(file_.Raw(), IOCTL_WAIT_STATUS_INDICATION, nullptr, 0,
                                             reply.data(), reply.size());
    adapter_.IndicateStatus(0x40010012, Frame{1, 2, 3, 4, 5, 6, 7, 8}, irql);
    // The time limit turns a request that never completes into a test failure instead of a hang.
    ASSERT_TRUE(parked->Wait(1000));
    EXPECT_EQ(parked->Result().status, STATUS_SUCCESS);
    // 12 bytes precede the 8-byte status buffer, so its first byte, 1, lands at reply[12]. The
    // 0xCC fill rules out a leftover value.
    EXPECT_EQ(parked->Result().information, 20u);
    EXPECT_EQ(reply[12], 1);
  }
}

}  // namespace
}  // namespace wendrix::test
