// The driver object against fakes: what init sends, what the queries answer,
// how createBuffers lays out the host's buffers, and who may clear the shared
// running flag.

#include <gtest/gtest.h>

#include <cstring>

#include "AsioTavrel.h"
#include "AsioTavrelFakes.h"
#include "ChildProcess.h"
#include "ScopedTestRoot.h"
#include "platform/SyncObjects.h"

namespace {

using asiotest::CapturedLog;
using asiotest::DriverObject;
using asiotest::Fakes;
using asiotest::MakeObject;
using asiotest::Stored;

// Runs the ASIO driver object against a set of fakes and checks it from the host's side. A test
// shapes the stored settings and the fake device, makes the object with MakeObject, calls its ASIO
// methods, then compares return codes, the packet configuration, the list of device requests and
// the captured log lines. Settings have to be stored before the object is made, since the queries
// answer from them without an init. Objects made from one Fakes share its device and lock name,
// which is how two hosts are played in one process. The log is drained by each Take, so a Take
// before the step under test keeps earlier lines out of the comparison.
const std::u16string kEth0 = u"\\DEVICE\\{eth0}";

class AsioTavrelTest : public ::testing::Test {
 protected:
  // One adapter at index 0 is enough for init's default binding; tests that need none or two
  // change the list afterwards. The log is drained so that lines logged before this point do not
  // count.
  AsioTavrelTest() {
    fakes.device->bindings.push_back({kEth0});
    fakes.clock->Open();
    CapturedLog::Take();
  }

  // Declared before fakes, which is built from it; members are destroyed in reverse order, so the
  // root also outlives the fakes.
  platform::testing::ScopedTestRoot root;
  Fakes fakes{root};
};

// One stored rate and what the packet configuration must hold for it. Bytes per channel are
// samples per packet times 3 bytes: 24 * 3 = 72, 48 * 3 = 144.
struct RateCase {
  std::uint32_t storedRate;
  std::uint32_t packetRate;
  std::uint8_t samplesPerPacket;
  std::uint8_t bytesPerChannel;
};

// In this table 96000 alone gets 48 samples per packet. The other rates, 192000 included, get 24,
// so the packet size does not simply scale with the rate.
TEST_F(AsioTavrelTest, RateTableSetsSamplesPerPacketAndBytesPerChannel) {
  for (const RateCase& c : {RateCase{48000, 48000, 24, 72}, RateCase{96000, 96000, 48, 144},
                            RateCase{44100, 44100, 24, 72}, RateCase{192000, 192000, 24, 72}}) {
    // Each rate gets its own device and settings, so no configuration is left over from the rate
    // before. The object is declared later and so is destroyed first at the end of the pass,
    // letting go of the lock before the next init.
    Fakes local(root);
    local.device->bindings.push_back({kEth0});
    local.clock->Open();
    local.settings->values.keyOpened = true;
    local.settings->values.sampleRate = c.storedRate;
    const DriverObject object = MakeObject(local);
    ASSERT_EQ(object->init(nullptr), ASIOTrue) << c.storedRate;
    EXPECT_EQ(local.device->config.SampleRate, c.packetRate);
    EXPECT_EQ(local.device->config.SamplesPerPacket, c.samplesPerPacket) << c.storedRate;
    EXPECT_EQ(local.device->config.BytesPerChannelPerPacket, c.bytesPerChannel) << c.storedRate;
    // This value is a global of the driver, not part of the object, so it has to be read before
    // another init sets it for a different rate.
    EXPECT_EQ(g_samplesPerPacket.load(), c.samplesPerPacket);
  }
}

// The 68 bytes as the kernel gets them, padding and the bytes init does not
// own included (they keep what was there).
TEST_F(AsioTavrelTest, PacketConfigBytes) {
  // The channel counts, buffer size and rate all differ from each other, so two swapped fields
  // would show in the byte comparison.
  fakes.settings->values =
      Stored().Rate(96000).Buffer(96).Inputs(16).Outputs(8).Tx(1).Ip("0.0.0.0").Mcast("239.1.2.0");
  // The fill pattern marks each byte init leaves alone: whatever still reads 0xEE afterwards was
  // not written.
  std::memset(&fakes.device->config, 0xEE, sizeof fakes.device->config);
  // Cleared so that the 1 expected at this place can come from nothing but the accepted send.
  fakes.device->config.Valid = 0;
  const DriverObject object = MakeObject(fakes);
  ASSERT_EQ(object->init(nullptr), ASIOTrue);
  std::uint8_t bytes[68];
  std::memcpy(bytes, &fakes.device->config, sizeof bytes);
  // Covers offsets 0 to 35, little-endian. 96000 is 0x00017700 and so lies in memory as 00 77 01
  // 00; the 144 after it is 48 samples of 3 bytes.
  const std::uint8_t expected[36] = {
      0x00, 0x77, 0x01, 0x00,  // 96000
      144,  0xEE, 0xEE, 0xEE,  // bytes per channel and packet, padding untouched
      16,   0,    0,    0,     // inputs
      8,    0,    0,    0,     // outputs
      48,   0xEE, 3,    0,     // samples per packet, padding, bytes per sample
      1,    0xEE, 0xEE, 0xEE,  // Valid, set by the successful send
      96,   0,    0,    0,     // buffer size
      239,  1,    2,    0,     // multicast base in memory order
      0,    0,    0,    0};    // "0.0.0.0"
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 36), std::vector<std::uint8_t>(expected, expected + 36));
  EXPECT_EQ(bytes[36], 0);     // first reserved byte
  EXPECT_EQ(bytes[37], 0xEE);  // the rest is not init's
}

TEST_F(AsioTavrelTest, AddressTextsFollowInetAddr) {
  struct Case {
    const char* interfaceIp;
    const char* mcastBase;
    std::uint32_t interfaceAddress;
    std::uint32_t multicastBase;
  };
  for (const Case& c :
       {Case{"0.0.0.0", "", 0, 0xFFFFFFFF}, Case{"not an address", "239.69.1.0", 0xFFFFFFFF, 0x000145EF}}) {
    Fakes local(root);
    local.device->bindings.push_back({kEth0});
    local.clock->Open();
    local.settings->values = Stored().Ip(c.interfaceIp).Mcast(c.mcastBase);
    const DriverObject object = MakeObject(local);
    ASSERT_EQ(object->init(nullptr), ASIOTrue);
    EXPECT_EQ(local.device->config.InterfaceAddress, c.interfaceAddress) << c.interfaceIp;
    EXPECT_EQ(local.device->config.MulticastBase, c.multicastBase) << c.mcastBase;
  }
}

// Making an object does not take the lock; init does. Both objects live on one thread here, so the
// lock has to tell objects apart: a mutex that its owning thread may take again would let the
// second one in.
TEST_F(AsioTavrelTest, ExclusiveLockAdmitsOneObjectUntilItIsDestroyed) {
  DriverObject first = MakeObject(fakes);
  DriverObject second = MakeObject(fakes);
  EXPECT_EQ(first->init(nullptr), ASIOTrue);
  EXPECT_EQ(second->init(nullptr), ASIOFalse);
  // ASIO gives the error text a 124 character buffer. The preset text shows whether
  // getErrorMessage wrote anything.
  char message[124] = "untouched";
  second->getErrorMessage(message);
  EXPECT_STREQ(message, "Device is already in use by another application.");
  EXPECT_TRUE(CapturedLog::Contains(CapturedLog::Take(),
                                    "ASIO: init FAILED - Driver is already in use by another application."));
  // Drops the last reference, so the object is destroyed and its lock released; the release line
  // expected below comes from here.
  first.reset();
  EXPECT_EQ(second->init(nullptr), ASIOTrue);
  second->getErrorMessage(message);
  EXPECT_STREQ(message, "Device is already in use by another application.");  // never cleared
  EXPECT_TRUE(CapturedLog::Contains(CapturedLog::Take(), "AsioTavrel: Exclusive access mutex released."));
}

// The lock is one per logon session: a second host process is kept out
// while the first holds it, and gets in once the first has let go.
TEST_F(AsioTavrelTest, ExclusiveLockAcrossTwoProcesses) {
  // Names unique to this test root keep test runs side by side from signalling each other's
  // events.
  const std::string ready = root.UniqueName("Local\\asio_tavrel_peer_ready");
  const std::string release = root.UniqueName("Local\\asio_tavrel_peer_release");
  // Both events exist before the peer starts, so it opens these by name instead of racing to
  // create them. Manual reset keeps a signal up even if the other side begins to wait later.
  const platform::OwnedHandle readyEvent(
      platform::CreateOrOpenEvent(ready, platform::EventReset::Manual, false).handle);
  const platform::OwnedHandle releaseEvent(
      platform::CreateOrOpenEvent(release, platform::EventReset::Manual, false).handle);
  platform::testing::ChildProcess peer("asio_tavrel_peer",
                                       {fakes.names.exclusiveLock, fakes.names.configEvent, ready, release});
  ASSERT_TRUE(peer.started());
  // The peer sets this event after its init whether or not that succeeded; its exit code tells the
  // two apart below.
  ASSERT_EQ(platform::WaitForObject(readyEvent.Get(), 30000), platform::WaitStatus::Signaled);
  const DriverObject kept = MakeObject(fakes);
  EXPECT_EQ(kept->init(nullptr), ASIOFalse);
  char message[124] = {};
  kept->getErrorMessage(message);
  EXPECT_STREQ(message, "Device is already in use by another application.");
  platform::SetEventHandle(releaseEvent.Get());
  // Exit code 0 says the peer's init had succeeded, so it really held the lock while this process
  // was refused. Waiting for the exit also makes sure the lock is free before the next init.
  EXPECT_EQ(peer.Wait(30000), 0);
  const DriverObject next = MakeObject(fakes);
  EXPECT_EQ(next->init(nullptr), ASIOTrue);
}

// The second init of the holder keeps its lock: no other object gets in.
TEST_F(AsioTavrelTest, SecondInitKeepsTheHeldLock) {
  const DriverObject first = MakeObject(fakes);
  ASSERT_EQ(first->init(nullptr), ASIOTrue);
  // Init may be repeated by the holder: it must neither be refused by its own lock nor give it up
  // on the way.
  ASSERT_EQ(first->init(nullptr), ASIOTrue);
  const DriverObject second = MakeObject(fakes);
  EXPECT_EQ(second->init(nullptr), ASIOFalse);
}

// Init takes the lock before it looks for an adapter and keeps it when the binding fails. The
// failed object therefore shuts others out until it is destroyed.
TEST_F(AsioTavrelTest, InitThatFailsAtTheBindingStillHoldsTheLock) {
  // With no bindings QueryBinding(0) fails, so the default binding has nothing to open.
  fakes.device->bindings.clear();
  const DriverObject first = MakeObject(fakes);
  EXPECT_EQ(first->init(nullptr), ASIOFalse);
  const auto lines = CapturedLog::Take();
  EXPECT_TRUE(CapturedLog::Contains(lines, "ASIO: init - QueryBinding(0) FAILED. No NICs available?"));
  EXPECT_TRUE(CapturedLog::Contains(lines, "ASIO: init - FATAL. Could not bind to any network interface."));
  const DriverObject second = MakeObject(fakes);
  EXPECT_EQ(second->init(nullptr), ASIOFalse);
  char message[124] = {};
  second->getErrorMessage(message);
  EXPECT_STREQ(message, "Device is already in use by another application.");
}

// A process without a slot (the service did not start, or a third process):
// the object exists and init explains itself in the log.
TEST_F(AsioTavrelTest, WithoutASlotInitFailsWithTheBindingLines) {
  fakes.device->hasSlot = false;
  const DriverObject object = MakeObject(fakes);
  EXPECT_EQ(object->init(nullptr), ASIOFalse);
  const auto lines = CapturedLog::Take();
  EXPECT_TRUE(CapturedLog::Contains(
      lines, "ASIO: init - No existing binding. Attempting default binding (Index 0)."));
  EXPECT_TRUE(CapturedLog::Contains(lines, "ASIO: init - FATAL. Could not bind to any network interface."));
}

// An existing binding lets init pass over the binding step even without a slot. It gets as far as
// sending the packet configuration, which then fails, so the log line differs from the case with
// no binding.
TEST_F(AsioTavrelTest, WithoutASlotButABindingOfTheOtherProcessInitFailsAtTheConfiguration) {
  fakes.device->hasSlot = false;
  fakes.device->bound = true;
  const DriverObject object = MakeObject(fakes);
  EXPECT_EQ(object->init(nullptr), ASIOFalse);
  EXPECT_TRUE(CapturedLog::Contains(CapturedLog::Take(), "ASIO: init - Kernel Packet Config FAILED."));
}

TEST_F(AsioTavrelTest, DefaultBindingRequestsInOrder) {
  const DriverObject object = MakeObject(fakes);
  // Keeps the expected list to what init itself sends, without requests made while the object was
  // constructed.
  fakes.device->requests.clear();
  ASSERT_EQ(object->init(nullptr), ASIOTrue);
  // The binding opened before any configuration had its rings sized for none,
  // so it is opened again under the configuration just sent.
  const std::vector<std::string> expected = {"QueryBinding(0)",
                                             "OpenDevice(\\DEVICE\\{eth0})",
                                             "SetBound(1)",
                                             "SetBoundIndex(0)",
                                             "SetMulticastEnable(1)",
                                             "SetPacketConfig",
                                             "CloseDevice",
                                             "SetBound(0)",
                                             "SetBoundIndex(255)",
                                             "QueryBinding(0)",
                                             "OpenDevice(\\DEVICE\\{eth0})",
                                             "SetBound(1)",
                                             "SetBoundIndex(0)",
                                             "SetMulticastEnable(1)",
                                             "SetPacketConfig"};
  // Comparing the whole list pins the order as well: the bound flag and index are published once
  // OpenDevice has gone through, and taken back after CloseDevice, with 255 as the index for no
  // binding. The configuration is sent a second time after the new open.
  EXPECT_EQ(fakes.device->requests, expected);
  EXPECT_TRUE(fakes.device->RingsMatchConfig());
}

TEST_F(AsioTavrelTest, BindingWhoseRingsFitIsUsedAsItIs) {
  // The configuration the rings were sized under. It agrees with the default settings (48000, 24
  // samples, 2 inputs, 2 outputs); the fields left at 0, such as the buffer size, do not keep the
  // rings from fitting.
  wendrix::PacketConfig taken{};
  taken.SampleRate = 48000;
  taken.SamplesPerPacket = 24;
  taken.InputChannels = 2;
  taken.OutputChannels = 2;
  fakes.device->AlreadyBound(0, taken);
  const DriverObject object = MakeObject(fakes);
  fakes.device->requests.clear();
  ASSERT_EQ(object->init(nullptr), ASIOTrue);
  // A single request: no close and no second open, so a binding that already fits is not
  // disturbed.
  EXPECT_EQ(fakes.device->requests, std::vector<std::string>{"SetPacketConfig"});
}

// Opening the binding again would replace rings that a running audio thread may be using. While
// the shared flag is up, init succeeds with the rings as they are and says so in the log.
TEST_F(AsioTavrelTest, RingsAreNotReopenedUnderAStreamingThread) {
  fakes.device->running = true;  // the other process streams
  const DriverObject object = MakeObject(fakes);
  ASSERT_EQ(object->init(nullptr), ASIOTrue);
  EXPECT_EQ(std::count(fakes.device->requests.begin(), fakes.device->requests.end(), "CloseDevice"), 0);
  EXPECT_TRUE(CapturedLog::Contains(CapturedLog::Take(),
                                    "ASIO: init - Rings keep their sizes while audio is streaming."));
}

TEST_F(AsioTavrelTest, RefusedConfigurationFailsInit) {
  // The adapter can still be bound here, but a binding whose configuration is refused is not
  // enough for init to succeed.
  fakes.device->configAccepted = false;
  const DriverObject object = MakeObject(fakes);
  EXPECT_EQ(object->init(nullptr), ASIOFalse);
  EXPECT_TRUE(CapturedLog::Contains(CapturedLog::Take(), "ASIO: init - Kernel Packet Config FAILED."));
}

// The control device went away under the open binding (Wendrix restarted):
// init opens it anew and binds the configured adapter again.
TEST_F(AsioTavrelTest, InitOpensALostDeviceAnewAndBindsTheConfiguredAdapter) {
  fakes.device->bindings.push_back({u"\\DEVICE\\{eth1}"});
  // The stored address belongs to the adapter at index 1, so falling back to the default index 0
  // would show in the requests.
  fakes.adapters->Add("{eth0}", {10, 0, 0, 1});
  fakes.adapters->Add("{eth1}", {192, 168, 1, 20});
  fakes.settings->values = Stored().Ip("192.168.1.20");
  wendrix::PacketConfig taken{};
  taken.SamplesPerPacket = 24;
  taken.InputChannels = 2;
  taken.OutputChannels = 2;
  fakes.device->AlreadyBound(1, taken);
  // The loss is already known when init begins, so the device is opened again before anything else
  // is sent. The next test covers a loss that the first request uncovers.
  fakes.device->lost = true;
  const DriverObject object = MakeObject(fakes);
  fakes.device->requests.clear();
  ASSERT_EQ(object->init(nullptr), ASIOTrue);
  const std::vector<std::string> reopenAndBind = {"ReopenDevice",
                                                  "QueryBinding(0)",
                                                  "QueryBinding(1)",
                                                  "QueryBinding(1)",
                                                  "OpenDevice(\\DEVICE\\{eth1})",
                                                  "SetMulticastEnable(1)",
                                                  "SetBound(1)",
                                                  "SetBoundIndex(1)"};
  const auto& requests = fakes.device->requests;
  // Has to stop the test on failure: the comparison below takes eight entries from the start and
  // would run past the end of a shorter list. What init sends after those eight is left open.
  ASSERT_GE(requests.size(), reopenAndBind.size());
  EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 8), reopenAndBind);
  EXPECT_EQ(fakes.device->boundIndex, 1);
  EXPECT_TRUE(fakes.device->RingsMatchConfig());
  EXPECT_TRUE(
      CapturedLog::Contains(CapturedLog::Take(), "ASIO: init - Control device lost. Opening it again."));
}

// Nothing was sent since the device went away: the configuration finds it
// lost, and init opens the device anew and configures it once more.
TEST_F(AsioTavrelTest, DeviceGoneUnnoticedIsOpenedAnewAtTheConfiguration) {
  fakes.device->AlreadyBound(0, wendrix::PacketConfig{});
  fakes.device->gone = true;
  const DriverObject object = MakeObject(fakes);
  // Checked instead of clearing the list: without a configured address the constructor has no
  // adapter to look for, so the first request below belongs to init.
  EXPECT_TRUE(fakes.device->requests.empty()) << "no address configured: nothing sent";
  ASSERT_EQ(object->init(nullptr), ASIOTrue);
  // The first SetPacketConfig uncovers the loss. The device is then opened again, the default
  // adapter bound, and the same configuration sent once more.
  const std::vector<std::string> firstRequests = {
      "SetPacketConfig", "ReopenDevice",     "QueryBinding(0)",       "OpenDevice(\\DEVICE\\{eth0})",
      "SetBound(1)",     "SetBoundIndex(0)", "SetMulticastEnable(1)", "SetPacketConfig"};
  const auto& requests = fakes.device->requests;
  ASSERT_GE(requests.size(), firstRequests.size());
  EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 8), firstRequests);
  EXPECT_TRUE(fakes.device->RingsMatchConfig());
  const auto lines = CapturedLog::Take();
  EXPECT_TRUE(CapturedLog::Contains(lines, "ASIO: init - Control device lost. Opening it again."));
  // The first attempt failed but was made good, so it must not be logged as a failed
  // configuration.
  EXPECT_FALSE(CapturedLog::Contains(lines, "ASIO: init - Kernel Packet Config FAILED."));
}

TEST_F(AsioTavrelTest, LostDeviceThatCannotBeOpenedAgainFailsInit) {
  fakes.device->AlreadyBound(0, wendrix::PacketConfig{});
  fakes.device->lost = true;
  fakes.device->reopens = false;
  const DriverObject object = MakeObject(fakes);
  EXPECT_EQ(object->init(nullptr), ASIOFalse);
  const auto lines = CapturedLog::Take();
  // The failed open does not end init at once: it goes on to the configuration, which fails too.
  // The count of 1 makes sure that second failure does not set off another attempt to open the
  // device.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ASIO: init - Control device re-open FAILED."), 1);
  EXPECT_TRUE(CapturedLog::Contains(lines, "ASIO: init - Kernel Packet Config FAILED."));
}

TEST_F(AsioTavrelTest, QueriesAnswerTheConfiguration) {
  // No init follows: the queries answer from the settings read when the object was made.
  fakes.settings->values = Stored().Rate(48000).Buffer(128).Inputs(8).Outputs(16);
  const DriverObject object = MakeObject(fakes);
  std::int32_t in = 0, out = 0, minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
  EXPECT_EQ(object->getChannels(&in, &out), ASE_OK);
  EXPECT_EQ(in, 8);
  EXPECT_EQ(out, 16);
  EXPECT_EQ(object->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
  // Minimum, maximum and preferred size are all the stored one, which leaves the host no other
  // size to choose.
  EXPECT_EQ(std::vector<std::int32_t>({minSize, maxSize, preferred, granularity}),
            std::vector<std::int32_t>({128, 128, 128, -1}));
  EXPECT_EQ(object->getLatencies(&in, &out), ASE_OK);
  EXPECT_EQ(in, 128);
  // The reserve is 128 samples rounded up to whole packets of 24: 6 packets or 144 samples, 272 in
  // all.
  EXPECT_EQ(out, 128 + 6 * 24);
  char name[32] = {};
  object->getDriverName(name);
  EXPECT_STREQ(name, "Cindral Kemvo ASIO");
  EXPECT_EQ(object->getDriverVersion(), 57073);
  EXPECT_EQ(object->future(7, nullptr), ASE_OK);
  EXPECT_EQ(object->outputReady(), ASE_OK);
  EXPECT_EQ(object->setClockSource(0), ASE_OK);
  EXPECT_EQ(object->setClockSource(1), ASE_NotPresent);
}

// Output latency is the buffer and the send ring's reserve of one more buffer
// in whole packet times; input latency is the buffer.
TEST_F(AsioTavrelTest, OutputLatencyCountsTheSendReserve) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t buffer;
    std::int32_t output;
  };
  // The reserve is rounded up, the buffer itself is not. At 48000 a buffer of 1 still reserves a
  // packet: 1 + 24 = 25. At 96000 a packet has 48 samples, so 100 needs 3 of them: 100 + 144 =
  // 244, while 96 fits 2 exactly and gives 192.
  const Case cases[] = {{48000, 144, 288}, {48000, 128, 272}, {48000, 1, 25},
                        {96000, 96, 192},  {96000, 100, 244}, {44100, 48, 96}};
  for (const Case& c : cases) {
    fakes.settings->values = Stored().Rate(c.rate).Buffer(c.buffer);
    // A new object for each case, because the settings changed just above are read when it is
    // made.
    const DriverObject object = MakeObject(fakes);
    std::int32_t in = 0, out = 0;
    EXPECT_EQ(object->getLatencies(&in, &out), ASE_OK);
    EXPECT_EQ(in, static_cast<std::int32_t>(c.buffer)) << c.rate << " " << c.buffer;
    EXPECT_EQ(out, c.output) << c.rate << " " << c.buffer;
  }
}

// canSampleRate accepts 48000 and 96000 whatever is configured, but setSampleRate agrees to the
// configured rate alone. A host that was told 96000 is possible is still refused when it asks for
// it.
TEST_F(AsioTavrelTest, SampleRateIsOnlyChangedByTheAgent) {
  const DriverObject object = MakeObject(fakes);
  CapturedLog::Take();
  EXPECT_EQ(object->canSampleRate(96000.0), ASE_OK);
  EXPECT_EQ(object->canSampleRate(48000.0), ASE_OK);
  EXPECT_EQ(object->canSampleRate(44100.0), ASE_NoClock);
  EXPECT_EQ(object->setSampleRate(48000.0), ASE_OK);
  // Setting the rate already in use is accepted without a log line; hosts may do it freely.
  EXPECT_TRUE(CapturedLog::Take().empty());
  EXPECT_EQ(object->setSampleRate(96000.0), ASE_NoClock);
  EXPECT_EQ(CapturedLog::Take(),
            std::vector<std::string>{
                "ASIO: setSampleRate(96000) REJECTED. Driver is locked to 48000. Use Agent to change."});
  double rate = 0;
  EXPECT_EQ(object->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 48000.0);
}

TEST_F(AsioTavrelTest, ClockSourcesWriteOnlyWhereThereIsRoom) {
  const DriverObject object = MakeObject(fakes);
  ASIOClockSource clocks[4];
  // A pattern that no valid answer contains, so an entry that was not written still reads
  // 0x5A5A5A5A.
  std::memset(clocks, 0x5A, sizeof clocks);
  // Goes in as the number of entries there is room for and comes back as the number filled in: 1
  // out of 4 here, and 0 when there is no room at all.
  std::int32_t count = 4;
  EXPECT_EQ(object->getClockSources(clocks, &count), ASE_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(clocks[0].index, 0);
  EXPECT_EQ(clocks[0].associatedChannel, -1);
  EXPECT_EQ(clocks[0].associatedGroup, -1);
  EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
  EXPECT_STREQ(clocks[0].name, "Ethernet PTP");
  EXPECT_EQ(clocks[1].index, 0x5A5A5A5A);

  ASIOClockSource none;
  std::memset(&none, 0x5A, sizeof none);
  count = 0;
  EXPECT_EQ(object->getClockSources(&none, &count), ASE_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(none.index, 0x5A5A5A5A);
}

// The high word counts whole multiples of 4294967296 (2 to the 32nd) and the low word holds the
// rest: 4294967296 + 144 gives 1 and 144. A double holds whole numbers of this size exactly, so
// nothing is rounded.
TEST(SamplePositionTest, SplitsIntoHighAndLowWords) {
  struct Case {
    double position;
    std::uint32_t hi;
    std::uint32_t lo;
  };
  for (const Case& c :
       {Case{0.0, 0, 0}, Case{100.0, 0, 100}, Case{4294967295.0, 0, 0xFFFFFFFF}, Case{4294967296.0, 1, 0},
        Case{4294967296.0 + 144, 1, 144}, Case{3 * 4294967296.0 + 7, 3, 7}}) {
    const ASIOSamples samples = SplitSamplePosition(c.position);
    EXPECT_EQ(samples.hi, c.hi) << c.position;
    EXPECT_EQ(samples.lo, c.lo) << c.position;
  }
}

TEST_F(AsioTavrelTest, SamplePositionStartsAtZeroWithAZeroTimeStamp) {
  const DriverObject object = MakeObject(fakes);
  // Preset to 9 so that the zeros below must have been written by the call.
  ASIOSamples samples{9, 9};
  ASIOTimeStamp stamp{9, 9};
  EXPECT_EQ(object->getSamplePosition(&samples, &stamp), ASE_OK);
  EXPECT_EQ(samples.hi, 0u);
  EXPECT_EQ(samples.lo, 0u);
  EXPECT_EQ(stamp.hi, 0u);
  EXPECT_EQ(stamp.lo, 0u);
}

// A channel outside the configured count is not an error: the call returns ASE_OK, marks it
// inactive and leaves the host's name alone, yet still fills in type and group. Active means
// within the count here, since no buffers were made. Names count from 1, so channel 0 is "In 1".
TEST_F(AsioTavrelTest, ChannelInfoTable) {
  const DriverObject object = MakeObject(fakes);  // 2 inputs, 2 outputs
  struct Case {
    std::int32_t channel;
    ASIOBool isInput;
    ASIOBool active;
    const char* name;
  };
  for (const Case& c :
       {Case{0, 1, 1, "In 1"}, Case{1, 1, 1, "In 2"}, Case{2, 1, 0, "host's"}, Case{-1, 1, 0, "host's"},
        Case{1, 0, 1, "Out 2"}, Case{64, 0, 0, "host's"}, Case{-2147483647 - 1, 0, 0, "host's"}}) {
    ASIOChannelInfo info{};
    info.channel = c.channel;
    info.isInput = c.isInput;
    info.isActive = 7;
    info.channelGroup = 7;
    std::snprintf(info.name, sizeof info.name, "host's");
    EXPECT_EQ(object->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.isActive, c.active) << c.channel;
    EXPECT_EQ(info.type, ASIOSTInt32LSB);
    EXPECT_EQ(info.channelGroup, 0);
    EXPECT_STREQ(info.name, c.name) << c.channel;
  }
}

// The least a host supplies: a buffer switch that does nothing and an asioMessage that answers 0,
// which in ASIO means the selector is not supported. The remaining callbacks stay null.
ASIOCallbacks HostCallbacks() {
  ASIOCallbacks callbacks{};
  callbacks.bufferSwitch = [](std::int32_t, ASIOBool) {};
  callbacks.asioMessage = [](std::int32_t, std::int32_t, void*, double*) -> std::int32_t { return 0; };
  return callbacks;
}

TEST_F(AsioTavrelTest, BufferLayoutGivesEachChannelTwoZeroedHalves) {
  fakes.settings->values = Stored().Buffer(144).Inputs(4).Outputs(4);
  const DriverObject object = MakeObject(fakes);
  ASIOCallbacks callbacks = HostCallbacks();
  // Mixed directions, out of order and with gaps, so buffers have to follow the channel number and
  // direction rather than the position in the list.
  ASIOBufferInfo infos[3] = {{1, 3, {}}, {0, 0, {}}, {1, 0, {}}};
  ASSERT_EQ(object->createBuffers(infos, 3, 144, &callbacks), ASE_OK);
  // The buffer accessors belong to the class and not to the ASIO interface, hence the cast.
  auto* tavrel = static_cast<AsioTavrel*>(object.get());
  EXPECT_EQ(infos[0].buffers[0], tavrel->InputBuffer(3));
  EXPECT_EQ(infos[1].buffers[0], tavrel->OutputBuffer(0));
  EXPECT_EQ(infos[2].buffers[0], tavrel->InputBuffer(0));
  EXPECT_EQ(tavrel->InputBuffer(1), nullptr);
  EXPECT_EQ(tavrel->OutputBuffer(3), nullptr);
  for (const ASIOBufferInfo& info : infos) {
    const auto* half0 = static_cast<const std::int32_t*>(info.buffers[0]);
    // The halves lie back to back: the second starts 144 samples after the first, so the loop
    // below can check all 288 through one pointer.
    EXPECT_EQ(static_cast<const std::int32_t*>(info.buffers[1]), half0 + 144);
    for (int i = 0; i < 288; ++i) ASSERT_EQ(half0[i], 0);
  }
  EXPECT_EQ(object->disposeBuffers(), ASE_OK);
  EXPECT_EQ(tavrel->InputBuffer(3), nullptr);
  // Disposing takes the host's callbacks away along with the buffers, so a start needs a new
  // createBuffers first.
  EXPECT_EQ(object->start(), ASE_NotPresent);
}

TEST_F(AsioTavrelTest, OtherBufferSizeIsRefusedAndStartFindsNoCallbacks) {
  const DriverObject object = MakeObject(fakes);
  ASIOCallbacks callbacks = HostCallbacks();
  ASIOBufferInfo info{1, 0, {}};
  CapturedLog::Take();
  // The configured size is 144 by default. Any other is refused before the host's records are
  // touched, so its buffer pointers stay null.
  EXPECT_EQ(object->createBuffers(&info, 1, 128, &callbacks), ASE_InvalidMode);
  EXPECT_EQ(info.buffers[0], nullptr);
  EXPECT_TRUE(CapturedLog::Contains(CapturedLog::Take(),
                                    "ASIO: createBuffers FAILED. Requested Size 128 != Configured Size 144"));
  EXPECT_EQ(object->start(), ASE_NotPresent);
}

// Every record is checked before any buffer is made: a bad one anywhere in the
// list leaves nothing allocated and the callbacks unset.
TEST_F(AsioTavrelTest, InvalidChannelsAreRefusedWithNothingAllocated) {
  const DriverObject object = MakeObject(fakes);  // 2 inputs, 2 outputs
  auto* tavrel = static_cast<AsioTavrel*>(object.get());
  ASIOCallbacks callbacks = HostCallbacks();
  // Each list has valid records ahead of the bad one, the last even two, so a check made while
  // allocating would leave buffers behind for the earlier records.
  const std::vector<std::vector<ASIOBufferInfo>> lists = {
      {{1, 0, {}}, {1, 2, {}}},   // at the configured count
      {{0, 0, {}}, {0, -1, {}}},  // negative
      {{1, 0, {}}, {1, 64, {}}},  // beyond the arrays
      {{0, 1, {}}, {0, 1, {}}},   // the same channel twice
      {{1, 1, {}}, {0, 0, {}}, {1, 100000, {}}}};
  // Copied on purpose: createBuffers takes writable records, and the table is const.
  for (auto list : lists) {
    EXPECT_EQ(object->createBuffers(list.data(), static_cast<std::int32_t>(list.size()), 144, &callbacks),
              ASE_InvalidParameter);
    for (const ASIOBufferInfo& info : list) EXPECT_EQ(info.buffers[0], nullptr);
    for (int channel = 0; channel < 2; ++channel) {
      EXPECT_EQ(tavrel->InputBuffer(channel), nullptr);
      EXPECT_EQ(tavrel->OutputBuffer(channel), nullptr);
    }
    EXPECT_EQ(object->start(), ASE_NotPresent);
  }
  // With no records to read, the call must refuse a positive count and a negative one alike.
  EXPECT_EQ(object->createBuffers(nullptr, 1, 144, &callbacks), ASE_InvalidParameter);
  EXPECT_EQ(object->createBuffers(nullptr, -1, 144, &callbacks), ASE_InvalidParameter);
}

// Another host that only lists drivers must not stop the one that streams.
TEST_F(AsioTavrelTest, OnlyTheObjectThatStartedClearsTheRunningFlag) {
  const DriverObject lister = MakeObject(fakes);
  fakes.device->running = true;  // the streaming host's flag
  // Stop succeeds for an object that has not started anything, but sends no SetRunning(0), so the
  // flag of the other host survives it.
  EXPECT_EQ(lister->stop(), ASE_OK);
  EXPECT_EQ(lister->disposeBuffers(), ASE_OK);
  EXPECT_TRUE(fakes.device->running);
  EXPECT_EQ(std::count(fakes.device->requests.begin(), fakes.device->requests.end(), "SetRunning(0)"), 0);
  // Lowered by hand so that the flag seen after start was raised by this object.
  fakes.device->running = false;

  const DriverObject streamer = MakeObject(fakes);
  ASIOCallbacks callbacks = HostCallbacks();
  ASIOBufferInfo info{1, 0, {}};
  ASSERT_EQ(streamer->createBuffers(&info, 1, 144, &callbacks), ASE_OK);
  ASSERT_EQ(streamer->start(), ASE_OK);
  EXPECT_TRUE(fakes.device->running);
  EXPECT_EQ(streamer->stop(), ASE_OK);
  EXPECT_FALSE(fakes.device->running);
}

TEST_F(AsioTavrelTest, StartTwiceKeepsTheRunAndStopEndsIt) {
  const DriverObject object = MakeObject(fakes);
  ASIOCallbacks callbacks = HostCallbacks();
  ASIOBufferInfo info{0, 1, {}};
  ASSERT_EQ(object->createBuffers(&info, 1, 144, &callbacks), ASE_OK);
  fakes.device->requests.clear();
  EXPECT_EQ(object->start(), ASE_OK);
  EXPECT_EQ(object->start(), ASE_OK);
  // The second start answers ASE_OK but must not raise the flag again, which would mean a second
  // run on top of the first.
  EXPECT_EQ(std::count(fakes.device->requests.begin(), fakes.device->requests.end(), "SetRunning(1)"), 1);
  CapturedLog::Take();
  EXPECT_EQ(object->stop(), ASE_OK);
  std::vector<std::string> lines = CapturedLog::Take();
  // The audio thread logs at moments of its own, so its lines are removed and what stays is the
  // fixed sequence logged by stop.
  std::erase_if(lines, [](const std::string& line) { return line.rfind("AudioThread:", 0) == 0; });
  EXPECT_EQ(lines, (std::vector<std::string>{"ASIO: stop() called.", "ASIO: stop - Audio Thread joined."}));
  EXPECT_EQ(object->stop(), ASE_OK);
  // With the thread already joined a further stop logs the call and has nothing left to join.
  EXPECT_EQ(CapturedLog::Take(), std::vector<std::string>{"ASIO: stop() called."});
}

TEST_F(AsioTavrelTest, DisposeWithoutBuffersOnlyStops) {
  const DriverObject object = MakeObject(fakes);
  CapturedLog::Take();
  EXPECT_EQ(object->disposeBuffers(), ASE_OK);
  // Dispose goes through stop even when nothing was made or started; the single line shows that no
  // thread was joined and no buffers were reported freed.
  EXPECT_EQ(CapturedLog::Take(), std::vector<std::string>{"ASIO: stop() called."});
}

TEST_F(AsioTavrelTest, QueryInterfaceServesIasioAndIUnknownOnly) {
  const DriverObject object = MakeObject(fakes);
  void* out = nullptr;
  // ASIO has no interface identifier of its own: hosts ask for the driver's class identifier and
  // expect the ASIO interface back.
  EXPECT_EQ(object->QueryInterface(CLSID_AsioTavrel, &out), com::HRESULT_OK);
  EXPECT_EQ(out, object.get());
  // Gives back the reference that QueryInterface added; the 1 that remains is the one held by the
  // DriverObject.
  EXPECT_EQ(object->Release(), 1u);
  const com::GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(object->QueryInterface(other, &out), com::HRESULT_NOINTERFACE);
  // The pointer still held the object from the query above, so null proves that a refused query
  // clears it.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(object->QueryInterface(other, nullptr), com::HRESULT_POINTER);
}

}  // namespace
