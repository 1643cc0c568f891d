// The control codes' buffers, bindings and statuses, the OID pass-through,
// status delivery, the receive event and the ring mappings of two processes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "BindingContext.h"
#include "DriverFixture.h"
#include "DriverGlobals.h"
#include "WendrixConstants.h"

namespace wendrix::test {
namespace {

constexpr std::uint32_t kInterruptModeration = 0x00010209;
constexpr std::uint32_t kPacketFilter = 0x0001010E;
constexpr std::uint32_t kSsid = 0x0D010102;

class ControlCodes : public ::testing::Test {
 protected:
  void Open(DeviceFile& file) { ASSERT_EQ(file.OpenBinding(adapter_.DeviceName()).status, STATUS_SUCCESS); }

  std::size_t SetsOf(std::uint32_t oid) {
    std::size_t n = 0;
    for (const auto& record : adapter_.OidLog())
      n += record.type == kplat::NdisRequestSetInformation && record.oid == oid;
    return n;
  }
  std::size_t QueriesOf(std::uint32_t oid) {
    std::size_t n = 0;
    for (const auto& record : adapter_.OidLog())
      n += record.type == kplat::NdisRequestQueryInformation && record.oid == oid;
    return n;
  }

  LoadedDriver driver_;
  MemoryAdapter& adapter_ = driver_.AddAdapter();
  UserProcess host_{"host"};
  UserProcess admin_{"admin", true};
};

// Which check wins for each code: the buffer first, except for the three
// codes that test the binding first.
TEST_F(ControlCodes, PrecedenceOfBufferAndBinding) {
  struct Case {
    std::uint32_t code;
    std::size_t in, out;
    NTSTATUS unbound, bound;
  };
  constexpr NTSTATUS kShort = STATUS_BUFFER_TOO_SMALL;
  const Case cases[] = {
      {IOCTL_OPEN_DEVICE, 0, 0, kShort, STATUS_DEVICE_BUSY},
      {IOCTL_QUERY_OID_VALUE, 0, 11, kShort, kShort},
      {IOCTL_QUERY_OID_VALUE, 12, 12, STATUS_DEVICE_NOT_CONNECTED, STATUS_NOT_SUPPORTED},
      {IOCTL_QUERY_BINDING, 4, 23, kShort, kShort},
      {IOCTL_BIND_WAIT, 0, 0, kShort, kShort},
      {IOCTL_SET_OID_VALUE, 11, 0, kShort, kShort},
      {IOCTL_SET_OID_VALUE, 12, 0, STATUS_DEVICE_NOT_CONNECTED, STATUS_ACCESS_DENIED},
      {IOCTL_PROBE_BULK_BUFFER, 0, 2399999, kShort, kShort},
      {IOCTL_PROBE_BULK_BUFFER, 0, 2400000, STATUS_UNSUCCESSFUL, STATUS_SUCCESS},
      {IOCTL_SET_PACKET_CONFIG, 0, 0, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL},
      {IOCTL_SET_PACKET_CONFIG, 67, 0, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL},
      {IOCTL_GET_TX_ENABLE, 0, 0, kShort, kShort},
      {IOCTL_GET_TX_ENABLE, 0, 1, STATUS_UNSUCCESSFUL, STATUS_SUCCESS},
      {IOCTL_SET_TX_ENABLE, 0, 0, kShort, kShort},
      {IOCTL_SET_TX_ENABLE, 1, 0, STATUS_UNSUCCESSFUL, STATUS_SUCCESS},
      {IOCTL_RESET_RINGS, 0, 0, kShort, kShort},
      {IOCTL_RESET_RINGS, 0, 1, STATUS_UNSUCCESSFUL, STATUS_SUCCESS},
      {IOCTL_READ_STREAM_STATUS, 0, 1739, kShort, kShort},
      {IOCTL_READ_STREAM_STATUS, 0, 1740, STATUS_UNSUCCESSFUL, STATUS_SUCCESS},
      {IOCTL_SET_AUX_FLAG, 0, 0, kShort, kShort},
      {IOCTL_GET_LATCHED_FLAG, 0, 1, STATUS_UNSUCCESSFUL, STATUS_SUCCESS},
      {IOCTL_SET_MULTICAST_ENABLE, 0, 0, kShort, kShort},
      {IOCTL_GET_MULTICAST_ENABLE, 0, 1, STATUS_UNSUCCESSFUL, STATUS_SUCCESS},
      {IOCTL_GET_ADAPTER_PAUSED, 0, 1, STATUS_UNSUCCESSFUL, STATUS_SUCCESS},
      {IOCTL_MAP_RX_RING, 0, 23, kShort, kShort},
      {IOCTL_MAP_TX_RING, 0, 24, STATUS_SUCCESS, STATUS_SUCCESS},
      {IOCTL_KICK_TX, 0, 0, STATUS_INVALID_DEVICE_STATE, STATUS_SUCCESS},
      {IOCTL_WAIT_STATUS_INDICATION, 0, 0, STATUS_DEVICE_NOT_CONNECTED, STATUS_PENDING},
      {IOCTL_REGISTER_RX_EVENT, 0, 0, STATUS_DEVICE_NOT_CONNECTED, STATUS_SUCCESS},
      {IOCTL_CLOSE_DEVICE, 0, 0, STATUS_UNSUCCESSFUL, STATUS_SUCCESS},
  };
  std::vector<std::uint8_t> in(4096, 0), out(2400000, 0);
  DeviceFile unbound(host_);
  for (const Case& c : cases) {
    const IoResult r =
        unbound.Ioctl(c.code, c.in ? in.data() : nullptr, c.in, c.out ? out.data() : nullptr, c.out);
    EXPECT_EQ(r.status, c.unbound) << std::hex << c.code << " in " << std::dec << c.in << " out " << c.out;
  }
  DeviceFile bound(host_);
  Open(bound);
  std::shared_ptr<kplat::model::PendingIo> parked;
  for (const Case& c : cases) {
    if (c.code == IOCTL_WAIT_STATUS_INDICATION) {
      parked = host_.DeviceIoControlAsync(bound.Raw(), c.code, nullptr, 0, nullptr, 0);
      EXPECT_FALSE(parked->Done());
      continue;
    }
    const IoResult r =
        bound.Ioctl(c.code, c.in ? in.data() : nullptr, c.in, c.out ? out.data() : nullptr, c.out);
    EXPECT_EQ(r.status, c.bound) << std::hex << c.code << " in " << std::dec << c.in << " out " << c.out;
  }
  // The close (the last case) cancelled the parked wait.
  ASSERT_TRUE(parked->Done());
  EXPECT_EQ(parked->Result().status, STATUS_CANCELLED);
}

TEST_F(ControlCodes, OidPassThrough) {
  DeviceFile file(host_);
  Open(file);
  // A 20-byte record for a 12-byte value: information 20.
  adapter_.SetOidValue(kInterruptModeration, kplat::model::Frame(12, 0x5A));
  std::uint8_t record[20] = {};
  std::memcpy(record, &kInterruptModeration, 4);
  IoResult r = file.Ioctl(IOCTL_QUERY_OID_VALUE, record, 8, record, sizeof(record));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 20u);
  EXPECT_EQ(record[8], 0x5A);
  // A value that does not fit: buffer too small, nothing reported.
  r = file.Ioctl(IOCTL_QUERY_OID_VALUE, record, 8, record, 12);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.information, 0u);
  // The record head must come in as input.
  r = file.Ioctl(IOCTL_QUERY_OID_VALUE, record, 4, record, sizeof(record));
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);

  // Setting: only a privileged requestor, only a listed OID.
  std::uint8_t set[12] = {};
  std::memcpy(set, &kSsid, 4);
  adapter_.SetOidValue(kSsid, kplat::model::Frame(4, 0));
  EXPECT_EQ(file.Ioctl(IOCTL_SET_OID_VALUE, set, sizeof(set), nullptr, 0).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(SetsOf(kSsid), 0u);
  Handle shared = 0;
  ASSERT_EQ(host_.DuplicateHandle(file.Raw(), admin_, &shared), STATUS_SUCCESS);
  DeviceFile asAdmin(admin_, shared);
  r = asAdmin.Ioctl(IOCTL_SET_OID_VALUE, set, sizeof(set), nullptr, 0);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(SetsOf(kSsid), 1u);
  std::memcpy(set, &kPacketFilter, 4);
  EXPECT_EQ(asAdmin.Ioctl(IOCTL_SET_OID_VALUE, set, sizeof(set), nullptr, 0).status,
            STATUS_INVALID_PARAMETER);
  const std::size_t filterSets = SetsOf(kPacketFilter);
  EXPECT_EQ(asAdmin.Ioctl(IOCTL_SET_OID_VALUE, set, sizeof(set), nullptr, 0).status,
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SetsOf(kPacketFilter), filterSets);
  // An unknown OID reaches the client as STATUS_UNSUCCESSFUL.
  adapter_.FailOid(kSsid, NDIS_STATUS_INVALID_OID);
  std::memcpy(set, &kSsid, 4);
  EXPECT_EQ(asAdmin.Ioctl(IOCTL_SET_OID_VALUE, set, sizeof(set), nullptr, 0).status, STATUS_UNSUCCESSFUL);
  asAdmin.Close();
}

TEST_F(ControlCodes, BelowFullPower) {
  DeviceFile file(host_);
  Open(file);
  ASSERT_EQ(adapter_.SetPower(kplat::NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
  // The filter query finds the adapter not ready.
  EXPECT_EQ(file.SetByte(IOCTL_SET_MULTICAST_ENABLE, 1).status, STATUS_UNSUCCESSFUL);
  // Pass-through queries are sent regardless.
  adapter_.SetOidValue(kInterruptModeration, kplat::model::Frame(4, 1));
  const std::size_t queries = QueriesOf(kInterruptModeration);
  std::uint8_t record[12] = {};
  std::memcpy(record, &kInterruptModeration, 4);
  EXPECT_EQ(file.Ioctl(IOCTL_QUERY_OID_VALUE, record, 8, record, sizeof(record)).status, STATUS_SUCCESS);
  EXPECT_EQ(QueriesOf(kInterruptModeration), queries + 1);
  // The multicast list waits at most 4500 ms for power, then is dropped; the configuration stands.
  const std::uint64_t before = kplat::model::NowMs();
  EXPECT_EQ(file.Configure(MakePacketConfig(48000, 16, 16)).status, STATUS_SUCCESS);
  EXPECT_GE(kplat::model::NowMs() - before, 4500u);
  EXPECT_EQ(SetsOf(0x01010103), 0u);
  // Back at full power the requests go through again.
  ASSERT_EQ(adapter_.SetPower(kplat::NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(file.Configure(MakePacketConfig(48000, 16, 16)).status, STATUS_SUCCESS);
  EXPECT_EQ(SetsOf(0x01010103), 1u);
}

TEST_F(ControlCodes, StatusIndicationsReachTheParkedRequest) {
  DeviceFile file(host_);
  Open(file);
  std::vector<std::uint8_t> reply(64, 0xCC);
  auto parked = host_.DeviceIoControlAsync(file.Raw(), IOCTL_WAIT_STATUS_INDICATION, nullptr, 0, reply.data(),
                                           reply.size());
  ASSERT_FALSE(parked->Done());
  adapter_.IndicateStatus(0x40010012, kplat::model::Frame{1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(parked->Wait(1000));
  EXPECT_EQ(parked->Result().status, STATUS_SUCCESS);
  EXPECT_EQ(parked->Result().information, 20u);
  StatusIndicationRecord record;
  std::memcpy(&record, reply.data(), sizeof(record));
  EXPECT_EQ(record.StatusCode, 0x40010012u);
  EXPECT_EQ(record.DataOffset, 12u);
  EXPECT_EQ(record.DataSize, 8u);
  EXPECT_EQ(reply[12], 1);
  EXPECT_EQ(reply[19], 8);

  // Too small for the data: overflow, and nothing of the record comes back.
  std::vector<std::uint8_t> small(12, 0xCC);
  parked = host_.DeviceIoControlAsync(file.Raw(), IOCTL_WAIT_STATUS_INDICATION, nullptr, 0, small.data(),
                                      small.size());
  adapter_.IndicateStatus(0x40010012, kplat::model::Frame{1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(parked->Wait(1000));
  EXPECT_EQ(parked->Result().status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(parked->Result().information, 0u);
  EXPECT_EQ(small[0], 0xCC);

  // Without a parked request only the flags change; a short link state changes nothing.
  adapter_.IndicateStatus(NDIS_STATUS_LINK_STATE, kplat::model::Frame(4, 0));
  adapter_.SetLinkState(kplat::MediaConnectStateDisconnected);
  std::vector<std::uint8_t> info(512, 0);
  std::uint32_t index = 0;
  ASSERT_EQ(file.Ioctl(IOCTL_QUERY_BINDING, &index, 4, info.data(), info.size()).status, STATUS_SUCCESS);
  BindingInfo binding;
  std::memcpy(&binding, info.data(), sizeof(binding));
  EXPECT_EQ(binding.Flags, BINDING_STATE_BOUND | BINDING_FLAG_ATTACHED | BINDING_FLAG_LINK_DOWN);
}

TEST_F(ControlCodes, ReceiveEventRegistration) {
  DeviceFile file(host_);
  Open(file);
  Handle event = 0;
  ASSERT_EQ(host_.CreateEvent(false, false, &event), STATUS_SUCCESS);
  std::uint8_t input[16] = {};
  std::memcpy(input, &event, 8);
  EXPECT_EQ(file.Ioctl(IOCTL_REGISTER_RX_EVENT, input, 8, nullptr, 0).status, STATUS_SUCCESS);
  // Other lengths succeed and change nothing.
  EXPECT_EQ(file.Ioctl(IOCTL_REGISTER_RX_EVENT, input, 4, nullptr, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(file.Ioctl(IOCTL_REGISTER_RX_EVENT, input, 16, nullptr, 0).status, STATUS_SUCCESS);
  // A handle that is no event of the caller fails and leaves none registered.
  std::uint64_t bogus = 0x7777;
  EXPECT_FALSE(NT_SUCCESS(file.Ioctl(IOCTL_REGISTER_RX_EVENT, &bogus, 8, nullptr, 0).status));
  UserProcess other("other");
  Handle foreign = 0;
  ASSERT_EQ(other.CreateEvent(false, false, &foreign), STATUS_SUCCESS);
  Handle unused = 0;
  while (unused <= foreign) ASSERT_EQ(host_.CreateEvent(false, false, &unused), STATUS_SUCCESS);
  ASSERT_EQ(host_.Close(unused), STATUS_SUCCESS);
  // The other process's handle value names nothing in this one.
  EXPECT_FALSE(NT_SUCCESS(file.Ioctl(IOCTL_REGISTER_RX_EVENT, &foreign, 8, nullptr, 0).status));
  Handle readOnly = 0;
  ASSERT_EQ(host_.CreateEvent(false, false, &readOnly, kplat::SYNCHRONIZE), STATUS_SUCCESS);
  EXPECT_EQ(file.Ioctl(IOCTL_REGISTER_RX_EVENT, &readOnly, 8, nullptr, 0).status, STATUS_ACCESS_DENIED);
}

TEST_F(ControlCodes, StreamStatusWithALongName) {
  DeviceFile file(host_);
  Open(file);
  ASSERT_EQ(file.Configure(MakePacketConfig(48000, 16, 16)).status, STATUS_SUCCESS);
  const std::string longName(120, 'n');
  adapter_.Inject(SapFrame(SAP_FLAGS_ANNOUNCE, RemoteSdp(kMulticastBase + 21, longName)));
  kplat::model::RunWorkItems();
  std::vector<std::uint8_t> out(1744, 0xAB);
  const IoResult r = file.Ioctl(IOCTL_READ_STREAM_STATUS, nullptr, 0, out.data(), out.size());
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 1740u);
  StreamStatus status;
  std::memcpy(&status, out.data(), sizeof(status));
  EXPECT_EQ(status.GroupAddress[1], kMulticastBase + 21);
  EXPECT_EQ(status.Channels[1], 8u);
  EXPECT_EQ(std::string(status.SessionName[1]), std::string(99, 'n'));
  EXPECT_EQ(status.GroupAddress[0], 0u);
  EXPECT_EQ(out[1740], 0xAB);
  EXPECT_EQ(out[1743], 0xAB);
}

// A second process sharing the file (a second audio host) gets a mapping of
// its own, which goes away with that process.
TEST_F(ControlCodes, EachProcessGetsItsOwnMapping) {
  DeviceFile file(host_);
  Open(file);
  ASSERT_EQ(file.Configure(MakePacketConfig(48000, 16, 16)).status, STATUS_SUCCESS);
  ASSERT_EQ(file.Ioctl(IOCTL_CLOSE_DEVICE).status, STATUS_SUCCESS);
  Open(file);
  const RingMapping mine = file.Map(IOCTL_MAP_RX_RING);
  ASSERT_EQ(mine.Status, 0u);

  auto second = std::make_unique<UserProcess>("second host");
  Handle shared = 0;
  ASSERT_EQ(host_.DuplicateHandle(file.Raw(), *second, &shared), STATUS_SUCCESS);
  RingMapping theirs{};
  ASSERT_EQ(second->DeviceIoControl(shared, IOCTL_MAP_RX_RING, nullptr, 0, &theirs, sizeof(theirs)).status,
            STATUS_SUCCESS);
  ASSERT_EQ(theirs.Status, 0u);
  EXPECT_NE(theirs.UserAddress, mine.UserAddress);
  EXPECT_EQ(theirs.SlotSize, mine.SlotSize);
  EXPECT_TRUE(second->IsMapped(reinterpret_cast<void*>(theirs.UserAddress), theirs.MappedSize));
  EXPECT_FALSE(host_.IsMapped(reinterpret_cast<void*>(theirs.UserAddress), theirs.MappedSize));
  // Both see the same ring.
  auto* a = reinterpret_cast<RingHeader*>(mine.UserAddress);
  auto* b = reinterpret_cast<RingHeader*>(theirs.UserAddress);
  a->ConsumedPosition = 4242;
  EXPECT_EQ(b->ConsumedPosition, 4242u);

  second->Exit();  // with its mapping live: undone in that process
  EXPECT_EQ(second->MappingCount(), 0u);
  EXPECT_EQ(host_.MappingCount(), 1u);
  EXPECT_TRUE(host_.IsMapped(a, mine.MappedSize));
  file.Close();
  EXPECT_EQ(host_.MappingCount(), 0u);
}

// A binding that goes away while an exiting process's mappings are undone
// does not hide the bindings listed after it.
TEST(ProcessExit, MappingsBehindABindingThatGoesMeanwhileAreUndone) {
  LoadedDriver driver;
  kplat::model::AdapterConfig config;
  config.ifName = "first";
  MemoryAdapter& first = driver.AddAdapter(config);
  // Once unbound, only a queued SAP work item keeps the first binding.
  first.Inject(SapFrame(SAP_FLAGS_ANNOUNCE, RemoteSdp(kMulticastBase + 20, "Stagebox")));
  ASSERT_EQ(kplat::model::PendingWorkItems(), 1u);
  ASSERT_EQ(first.Unbind(), NDIS_STATUS_SUCCESS);
  auto* going = reinterpret_cast<BindingContext*>(reinterpret_cast<char*>(Globals.LiveBindings.Flink) -
                                                  offsetof(BindingContext, LiveLink));
  ASSERT_EQ(going->RefCount, 1);

  config.ifName = "second";
  MemoryAdapter& second = driver.AddAdapter(config);
  UserProcess host("host");
  DeviceFile file(host);
  ASSERT_EQ(file.OpenBinding(second.DeviceName()).status, STATUS_SUCCESS);
  auto exiting = std::make_unique<UserProcess>("second host");
  Handle shared = 0;
  ASSERT_EQ(host.DuplicateHandle(file.Raw(), *exiting, &shared), STATUS_SUCCESS);
  RingMapping mapping{};
  ASSERT_EQ(exiting->DeviceIoControl(shared, IOCTL_MAP_RX_RING, nullptr, 0, &mapping, sizeof(mapping)).status,
            STATUS_SUCCESS);
  ASSERT_EQ(mapping.Status, 0u);

  // The exit's walk waits at the first binding, holding a reference on it,
  // while the work item drops the other one; the walk's own is then the last.
  kplat::KeWaitForSingleObject(&going->RingMapGate, kplat::Executive, kplat::KernelMode, false, nullptr);
  std::thread exit([&] { exiting->Exit(); });
  for (int n = 0; n < 10000 && kplat::InterlockedCompareExchange(&going->RefCount, 0, 0) != 2; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(kplat::model::RunWorkItems(), 1u);
  kplat::KeSetEvent(&going->RingMapGate, 0, false);
  exit.join();
  EXPECT_EQ(exiting->MappingCount(), 0u);
  EXPECT_EQ(host.MappingCount(), 0u);
}

TEST_F(ControlCodes, UnbindWithAFileAttached) {
  DeviceFile file(host_);
  Open(file);
  ASSERT_EQ(file.Map(IOCTL_MAP_RX_RING).Status, 0u);
  ASSERT_EQ(adapter_.Unbind(), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(adapter_.IsOpen());
  std::uint32_t index = 0;
  std::vector<std::uint8_t> info(512, 0);
  EXPECT_EQ(file.Ioctl(IOCTL_QUERY_BINDING, &index, 4, info.data(), info.size()).status,
            STATUS_NO_MORE_ENTRIES);
  std::uint8_t record[12] = {};
  EXPECT_EQ(file.Ioctl(IOCTL_QUERY_OID_VALUE, record, 12, record, 12).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(file.Ioctl(IOCTL_CLOSE_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(host_.MappingCount(), 0u);
  EXPECT_EQ(kplat::model::LiveAllocations(kplat::PoolTag("Nuio")), 0u);
  EXPECT_EQ(kplat::model::LiveAllocations(kplat::PoolTag("LGxR")), 0u);
}

TEST_F(ControlCodes, MappingsThatCannotBeMade) {
  DeviceFile file(host_);
  Open(file);
  kplat::model::FailAllocation(kplat::PoolTag("Mdl "));
  IoResult r;
  RingMapping m = file.Map(IOCTL_MAP_RX_RING, &r);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 24u);
  EXPECT_EQ(m.Status, static_cast<std::uint32_t>(STATUS_INSUFFICIENT_RESOURCES));
  EXPECT_EQ(m.UserAddress, 0u);
  EXPECT_EQ(m.MappedSize, 0u);
  // The next request maps.
  m = file.Map(IOCTL_MAP_RX_RING);
  EXPECT_EQ(m.Status, 0u);
  EXPECT_NE(m.UserAddress, 0u);
}

TEST_F(ControlCodes, BindWaitTimesOutBeforeBindsComplete) {
  DeviceFile file(host_);
  const std::uint64_t before = kplat::model::NowMs();
  IoResult r;
  EXPECT_EQ(file.GetByte(IOCTL_BIND_WAIT, &r), 0);
  EXPECT_EQ(r.status, STATUS_TIMEOUT);
  EXPECT_EQ(r.information, 1u);
  EXPECT_EQ(kplat::model::NowMs() - before, 5000u);
  ASSERT_EQ(kplat::model::IndicateBindsComplete(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(file.GetByte(IOCTL_BIND_WAIT, &r), 1);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
}

// Bindings whose adapter open and close pend, and one whose open fails.
TEST(BindingLifeCycle, PendingOpenAndCloseAndAFailedOpen) {
  LoadedDriver driver;
  kplat::model::AdapterConfig config;
  config.ifName = "pending";
  MemoryAdapter pending(config);
  pending.SetOpenCompletion(kplat::model::Completion::Threaded);
  ASSERT_EQ(pending.Bind(), NDIS_STATUS_SUCCESS);
  config.ifName = "broken";
  MemoryAdapter broken(config);
  broken.FailOpen(NDIS_STATUS_RESOURCES);
  EXPECT_EQ(broken.Bind(), NDIS_STATUS_RESOURCES);

  UserProcess host("host");
  DeviceFile file(host);
  EXPECT_EQ(file.BindingName(0), pending.DeviceName());
  EXPECT_EQ(file.BindingName(1), u"");
  ASSERT_EQ(file.OpenBinding(pending.DeviceName()).status, STATUS_SUCCESS);
  ASSERT_EQ(pending.Unbind(), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(pending.IsOpen());
  EXPECT_EQ(file.Ioctl(IOCTL_CLOSE_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(kplat::model::LiveAllocations(kplat::PoolTag("Nuio")), 0u);
}

// Runs the first file's `late` request until it waits on an OID; meanwhile the
// first file's last handle goes and `reopen` runs for the next file; then the
// OID completes.
void OvertakeWhileWaitingOnOid(MemoryAdapter& adapter, DeviceFile& first, const std::function<void()>& late,
                               const std::function<void()>& reopen) {
  adapter.SetOidCompletion(kplat::model::Completion::Deferred);
  const std::size_t oids = adapter.OidLog().size();
  std::thread waiting(late);
  for (int n = 0; n < 10000 && adapter.OidLog().size() == oids; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  adapter.SetOidCompletion(kplat::model::Completion::Inline);

  std::atomic<bool> reopened{false};
  std::thread next([&] {
    first.Close();
    reopen();
    reopened = true;
  });
  for (int n = 0; n < 2000 && !reopened.load(); ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  adapter.CompleteOids();
  waiting.join();
  next.join();
}

// A close that the file's cleanup overtakes, after which another file opens
// the binding, leaves that file's binding alone.
TEST(BindingLifeCycle, AnOvertakenCloseLeavesTheNextFilesBindingAlone) {
  LoadedDriver driver;
  MemoryAdapter& adapter = driver.AddAdapter();
  UserProcess host("host");
  auto first = std::make_unique<DeviceFile>(host);
  ASSERT_EQ(first->OpenBinding(adapter.DeviceName()).status, STATUS_SUCCESS);

  DeviceFile second(host);
  RingMapping mapping{};
  // The close waits for its filter query.
  OvertakeWhileWaitingOnOid(
      adapter, *first, [&] { first->Ioctl(IOCTL_CLOSE_DEVICE); },
      [&] {
        EXPECT_EQ(second.OpenBinding(adapter.DeviceName()).status, STATUS_SUCCESS);
        mapping = second.Map(IOCTL_MAP_RX_RING);
      });

  EXPECT_EQ(mapping.Status, 0u);
  EXPECT_EQ(host.MappingCount(), 1u);
  EXPECT_NE(adapter.PacketFilter() & kplat::NDIS_PACKET_TYPE_MULTICAST, 0u);
  EXPECT_EQ(second.Ioctl(IOCTL_KICK_TX).status, STATUS_SUCCESS);  // its send ring is there
  first.reset();
}

// A packet configuration of a file whose cleanup runs while it waits, after
// which another file opens and configures the binding, leaves that file's
// configuration and rings alone.
TEST(BindingLifeCycle, ALateRequestOfAClosedFileLeavesTheNextFilesBindingAlone) {
  LoadedDriver driver;
  MemoryAdapter& adapter = driver.AddAdapter();
  UserProcess host("host");
  auto first = std::make_unique<DeviceFile>(host);
  ASSERT_EQ(first->OpenBinding(adapter.DeviceName()).status, STATUS_SUCCESS);

  DeviceFile second(host);
  RingMapping mapping{};
  // The configuration waits for its multicast list.
  OvertakeWhileWaitingOnOid(
      adapter, *first, [&] { first->Configure(MakePacketConfig(48000, 8, 8)); },
      [&] {
        EXPECT_EQ(second.OpenBinding(adapter.DeviceName()).status, STATUS_SUCCESS);
        EXPECT_EQ(second.Configure(MakePacketConfig(48000, 16, 16)).status, STATUS_SUCCESS);
        mapping = second.Map(IOCTL_MAP_RX_RING);
      });

  auto* binding = reinterpret_cast<BindingContext*>(reinterpret_cast<char*>(Globals.LiveBindings.Flink) -
                                                    offsetof(BindingContext, LiveLink));
  EXPECT_EQ(binding->Config.InputChannels, 16u);
  EXPECT_EQ(binding->Config.OutputChannels, 16u);
  EXPECT_EQ(ReadTxStreamCount(), 2);
  EXPECT_EQ(mapping.Status, 0u);
  EXPECT_EQ(host.MappingCount(), 1u);
  EXPECT_EQ(second.Ioctl(IOCTL_KICK_TX).status, STATUS_SUCCESS);  // its send ring is there
  first.reset();
}

// An open that waits while another file's close holds the binding, and whose
// own file's last handle goes meanwhile, leaves the binding free for the next
// file.
TEST(BindingLifeCycle, AnOpenOvertakenByItsFilesCleanupLeavesTheBindingFree) {
  LoadedDriver driver;
  MemoryAdapter& adapter = driver.AddAdapter();
  const std::u16string name = adapter.DeviceName();
  UserProcess host("host");
  DeviceFile first(host);
  ASSERT_EQ(first.OpenBinding(name).status, STATUS_SUCCESS);

  // The first file's close waits for its filter query, the second file's open
  // waits behind it, and then the second file's last handle goes.
  adapter.SetOidCompletion(kplat::model::Completion::Deferred);
  const std::size_t oids = adapter.OidLog().size();
  std::thread closing([&] { first.Ioctl(IOCTL_CLOSE_DEVICE); });
  const bool closeHeld = kplat::model::WaitForBlockedThreads(1, 10000);
  const std::size_t heldOids = adapter.OidLog().size() - oids;
  adapter.SetOidCompletion(kplat::model::Completion::Inline);
  DeviceFile second(host);
  std::thread opening([&] { second.OpenBinding(name); });
  const bool openHeld = kplat::model::WaitForBlockedThreads(2, 10000);
  second.Close();
  adapter.CompleteOids();
  closing.join();
  opening.join();
  ASSERT_TRUE(closeHeld);
  ASSERT_EQ(heldOids, 1u);
  ASSERT_TRUE(openHeld);

  // Both files are closed: multicast reception is off, no rings are left, and
  // a third file may open the binding.
  EXPECT_EQ(adapter.PacketFilter() & kplat::NDIS_PACKET_TYPE_MULTICAST, 0u);
  EXPECT_EQ(kplat::model::LiveAllocations(kplat::PoolTag("LGxR")), 0u);
  DeviceFile third(host);
  EXPECT_EQ(third.OpenBinding(name).status, STATUS_SUCCESS);
}

// Discovery keeps working for a binding that no file has open; what it
// enters, and a work item still queued at unbind, go with the binding's
// last reference.
TEST_F(ControlCodes, DiscoveryStateGoesWithTheLastReference) {
  DeviceFile file(host_);
  Open(file);
  ASSERT_EQ(file.Configure(MakePacketConfig(48000, 16, 16)).status, STATUS_SUCCESS);
  ASSERT_EQ(file.Ioctl(IOCTL_CLOSE_DEVICE).status, STATUS_SUCCESS);
  adapter_.Inject(SapFrame(SAP_FLAGS_ANNOUNCE, RemoteSdp(kMulticastBase + 20, "Stagebox A")));
  kplat::model::RunWorkItems();
  EXPECT_EQ(kplat::model::LiveAllocations(kplat::PoolTag("NAHC")), 1u);
  adapter_.Inject(SapFrame(SAP_FLAGS_ANNOUNCE, RemoteSdp(kMulticastBase + 21, "Stagebox B")));
  ASSERT_EQ(kplat::model::PendingWorkItems(), 1u);
  ASSERT_EQ(adapter_.Unbind(), NDIS_STATUS_SUCCESS);
  EXPECT_GT(kplat::model::LiveAllocations(kplat::PoolTag("Nuio")), 0u);  // held by the queued item
  kplat::model::RunWorkItems();
  EXPECT_EQ(kplat::model::LiveAllocations(kplat::PoolTag("Nuio")), 0u);
  EXPECT_EQ(kplat::model::LiveAllocations(kplat::PoolTag("NAHC")), 0u);
  EXPECT_EQ(kplat::model::LiveAllocations(kplat::PoolTag("WSAP")), 0u);
}

}  // namespace
}  // namespace wendrix::test
