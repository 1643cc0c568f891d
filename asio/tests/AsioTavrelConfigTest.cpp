// The configuration read (stored values, range refusals, the settings store's
// own limits) and the choice of the binding by the configured address.

#include <gtest/gtest.h>

#include <algorithm>

#include "AsioTavrelFakes.h"
#include "DriverSettingsStore.h"
#include "platform/SettingsStore.h"

namespace {

using asiotest::CapturedLog;
using asiotest::DriverObject;
using asiotest::Fakes;
using asiotest::MakeObject;
using asiotest::Stored;

// Checks how a driver object takes its configuration from stored values, and which network binding
// it opens for the configured address. Most of the tests set the fake settings, construct an
// object and then compare what it reports, the lines it logged and the requests the fake device
// recorded. The fakes outlive the objects, so a binding opened by one object is still open for the
// next, as the re-bind tests need. The StoredValues tests use no driver object: they write to the
// settings store under a test root and call ReadStoredDriverValues directly.
struct Configured {
  double rate;
  std::int32_t bufferSize;
  std::int32_t inputs;
  std::int32_t outputs;
};

// Asks through the public driver interface, so the result is what a host would see. The minimum,
// maximum and granularity of the buffer size all land in one throwaway variable; the preferred
// size is the one kept.
Configured Read(const DriverObject& object) {
  Configured c{};
  object->getSampleRate(&c.rate);
  std::int32_t ignored = 0;
  object->getBufferSize(&ignored, &ignored, &c.bufferSize, &ignored);
  object->getChannels(&c.inputs, &c.outputs);
  return c;
}

class ConfigReadTest : public ::testing::Test {
 protected:
  ConfigReadTest() {
    // An open clock lets each pause return at once; otherwise a thread that sleeps would wait for
    // a pass that these tests do not give.
    fakes.clock->Open();
    // The log is shared by the whole process, so lines left by earlier tests are dropped here.
    CapturedLog::Take();
  }
  platform::testing::ScopedTestRoot root;
  // Has to follow root, since the names of its lock and event are made from it during
  // construction.
  Fakes fakes{root};
};

TEST_F(ConfigReadTest, KeyAbsentKeepsTheDefaults) {
  const DriverObject object = MakeObject(fakes);
  const Configured c = Read(object);
  EXPECT_EQ(c.rate, 48000.0);
  EXPECT_EQ(c.bufferSize, 144);
  EXPECT_EQ(c.inputs, 2);
  EXPECT_EQ(c.outputs, 2);
  const auto lines = CapturedLog::Take();
  EXPECT_TRUE(CapturedLog::Contains(
      lines,
      "Config: Failed to open Registry Key: Software\\Tavrel Audio\\Kemvo ASIO Driver. Using Defaults."));
  // The summary line belongs to a key that was opened, so it must not appear beside the message
  // about defaults.
  for (const auto& line : lines) EXPECT_EQ(line.find("Config: Loaded Registry"), std::string::npos);
}

// One stored configuration with the complete result expected from it, so a refused value is also
// shown to leave the other settings alone.
struct RangeCase {
  StoredDriverValues stored;
  Configured expected;
  std::string refusal;  // the one log line of a refused value, or ""
};

// Counts outside 0..64 would index past the 64-entry arrays and FIFOs; a buffer
// size the FIFOs cannot hold would overrun them: both are refused.
TEST_F(ConfigReadTest, StoredValuesAndRangeRefusals) {
  // The limit is tested from both sides: fifoMax itself is accepted and fifoMax + 1 is refused.
  const std::uint32_t fifoMax = static_cast<std::uint32_t>(FIFO_MAX_BUFFER_SIZE);
  const std::string tooLarge = "Config: BufferSize " + std::to_string(fifoMax + 1) + " refused (allowed 1.." +
                               std::to_string(fifoMax) + "). Keeping 144.";
  // The same bits read differently by field: 0xFFFFFFFF as a rate is taken unsigned, giving
  // 4294967295.0, while as a channel count it is logged as -1 and refused.
  const std::vector<RangeCase> cases = {
      {Stored().Rate(96000).Buffer(256).Inputs(64).Outputs(0), {96000.0, 256, 64, 0}, ""},
      {Stored().Rate(0xFFFFFFFF), {4294967295.0, 144, 2, 2}, ""},
      {Stored().Inputs(65),
       {48000.0, 144, 2, 2},
       "Config: InputChannels 65 refused (allowed 0..64). Keeping 2."},
      {Stored().Outputs(0xFFFFFFFF),
       {48000.0, 144, 2, 2},
       "Config: OutputChannels -1 refused (allowed 0..64). Keeping 2."},
      {Stored().Buffer(0),
       {48000.0, 144, 2, 2},
       "Config: BufferSize 0 refused (allowed 1.." + std::to_string(fifoMax) + "). Keeping 144."},
      {Stored().Buffer(fifoMax), {48000.0, FIFO_MAX_BUFFER_SIZE, 2, 2}, ""},
      {Stored().Buffer(fifoMax + 1), {48000.0, 144, 2, 2}, tooLarge},
  };
  for (const RangeCase& c : cases) {
    fakes.settings->values = c.stored;
    const DriverObject object = MakeObject(fakes);
    const Configured read = Read(object);
    EXPECT_EQ(read.rate, c.expected.rate);
    EXPECT_EQ(read.bufferSize, c.expected.bufferSize);
    EXPECT_EQ(read.inputs, c.expected.inputs);
    EXPECT_EQ(read.outputs, c.expected.outputs);
    // Taking the lines empties the log, so a refusal is counted for its own case alone.
    const auto lines = CapturedLog::Take();
    int refusals = 0;
    for (const auto& line : lines) refusals += line.find("refused") != std::string::npos ? 1 : 0;
    // Exactly one refusal is allowed, which also catches a valid neighbouring value being refused
    // along with the bad one.
    EXPECT_EQ(refusals, c.refusal.empty() ? 0 : 1);
    if (!c.refusal.empty()) {
      EXPECT_TRUE(CapturedLog::Contains(lines, c.refusal)) << c.refusal;
    }
  }
}

// A refused value at start keeps the value of the previous read, not the default.
TEST_F(ConfigReadTest, RefusalAtStartKeepsThePreviousRead) {
  fakes.settings->values = Stored().Inputs(16);
  const DriverObject object = MakeObject(fakes);
  // Changed after construction, so this value can reach the object only through the second read
  // that start makes.
  fakes.settings->values = Stored().Inputs(1000);
  ASIOCallbacks callbacks{};
  // Input channel 15 is the last one that 16 inputs allow; under the default of 2 it would not
  // exist.
  ASIOBufferInfo info{1, 15, {}};
  ASSERT_EQ(object->createBuffers(&info, 1, 144, &callbacks), ASE_OK);
  ASSERT_EQ(object->start(), ASE_OK);
  EXPECT_EQ(Read(object).inputs, 16);
  EXPECT_TRUE(CapturedLog::Contains(CapturedLog::Take(),
                                    "Config: InputChannels 1000 refused (allowed 0..64). Keeping 16."));
  object->stop();
}

// The flag is reduced to 0 or 1 when read, so a stored 2 is logged as Tx: 1, while the texts are
// logged as they were stored.
TEST_F(ConfigReadTest, TransmitFlagAndTextsAsStored) {
  fakes.settings->values = Stored().Tx(2).Ip("0.0.0.0").Mcast("");
  const DriverObject object = MakeObject(fakes);
  const auto lines = CapturedLog::Take();
  EXPECT_TRUE(
      CapturedLog::Contains(lines, "Config: Loaded Registry [Rate: 48000, Buf: 144, In: 2, Out: 2, Tx: 1]"));
  EXPECT_TRUE(CapturedLog::Contains(lines, "Config: Network [IP: 0.0.0.0, Mcast: ]"));
}

// What the settings store itself lets through: numbers of up to 4 bytes, texts
// of up to 256 bytes, ended at their first NUL and never unterminated.
class StoredValuesTest : public ::testing::Test {
 protected:
  StoredValuesTest()
      : key(*platform::SettingsKey::Create(platform::SettingsRoot::CurrentUser, DRIVER_SETTINGS_KEY)) {}
  // Stores exactly the bytes given, with no NUL added, which makes lengths and contents possible
  // that a text or number value could not have.
  void Binary(const char* name, const std::string& bytes) {
    key.Set(name, platform::ValueType::Binary, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }
  platform::testing::ScopedTestRoot root;
  // Declared after root because its constructor creates the key: in the other order the key would
  // be made before the test root exists.
  platform::SettingsKey key;
};

TEST_F(StoredValuesTest, NumbersAndTextsWithinTheirBuffers) {
  key.SetDword("SampleRate", 96000);
  Binary("BufferSize", std::string("\x80\x00", 2));  // shorter than 4 bytes: zero-extended
  Binary("InputChannels", std::string(8, '\x01'));   // longer: not taken
  key.SetString("OutputChannels", "8");              // a text of 2 bytes reads as a number
  key.SetDword("TxEnable", 0);
  Binary("InterfaceIP", std::string(256, '7'));  // no NUL: cut to 255 characters
  Binary("McastBase", std::string(257, '7'));    // larger than the buffer: not taken
  const StoredDriverValues values = ReadStoredDriverValues();
  EXPECT_TRUE(values.keyOpened);
  EXPECT_EQ(values.sampleRate, 96000u);
  EXPECT_EQ(values.bufferSize, 0x80u);
  // An oversized value counts as absent; it is not cut down to its first 4 bytes.
  EXPECT_FALSE(values.inputChannels);
  // The stored bytes are the character 8, which is 0x38, and its NUL; read as a little-endian
  // number they give 0x38, not 8.
  EXPECT_EQ(values.outputChannels, 0x38u);
  // A stored zero is a value in its own right and must stay distinct from an absent one.
  EXPECT_EQ(values.txEnable, 0u);
  EXPECT_EQ(values.interfaceIp, std::string(255, '7'));
  EXPECT_FALSE(values.mcastBase);
}

TEST_F(StoredValuesTest, TextsEndAtTheirFirstNul) {
  key.SetString("InterfaceIP", "");
  // The length of 14 covers 9 characters of address, the NUL and 4 more characters; without it the
  // string would end at the NUL and the case would not be tested.
  Binary("McastBase", std::string("239.1.2.0\0junk", 14));
  const StoredDriverValues values = ReadStoredDriverValues();
  EXPECT_EQ(values.interfaceIp, "");
  EXPECT_EQ(values.mcastBase, "239.1.2.0");
  // The key is there but this value was not written, so the field stays empty.
  EXPECT_FALSE(values.sampleRate);
}

TEST(StoredValuesWithoutKeyTest, NoKeyIsReported) {
  // The fresh root holds no settings key. The test stands outside the StoredValuesTest fixture
  // because that one creates the key.
  const platform::testing::ScopedTestRoot root;
  EXPECT_FALSE(ReadStoredDriverValues().keyOpened);
}

// Bindings eth0 (10.0.0.1) and eth1 (192.168.1.20); the adapter list names
// eth1 in other letter case, as Windows may.
class BindByAddressTest : public ::testing::Test {
 protected:
  BindByAddressTest() {
    fakes.clock->Open();
    // The third name has no braces, so no adapter can be matched to it even though the list below
    // has one of that name.
    fakes.device->bindings = {{u"\\DEVICE\\{eth0}"}, {u"\\DEVICE\\{eth1}"}, {u"\\DEVICE\\nobraces"}};
    fakes.adapters->Add("{eth0}", {10, 0, 0, 1});
    fakes.adapters->Add("{ETH1}", {192, 168, 1, 20});
    fakes.adapters->Add("nobraces", {172, 16, 0, 1});
    CapturedLog::Take();
  }
  std::vector<std::string> Construct(const std::string& address) {
    fakes.settings->values = Stored().Ip(address);
    // Drops the requests of earlier constructions, so the returned list belongs to this object
    // alone.
    fakes.device->requests.clear();
    // The object is released at the end of this statement; the bound state stays in the fake
    // device, as it would in a kernel driver.
    MakeObject(fakes);
    return fakes.device->requests;
  }
  platform::testing::ScopedTestRoot root;
  Fakes fakes{root};
};

TEST_F(BindByAddressTest, OpensTheBindingWhoseAdapterHasTheAddress) {
  EXPECT_EQ(Construct("192.168.1.20"),
            (std::vector<std::string>{"QueryBinding(0)", "QueryBinding(1)", "QueryBinding(1)",
                                      "OpenDevice(\\DEVICE\\{eth1})", "SetMulticastEnable(1)", "SetBound(1)",
                                      "SetBoundIndex(1)"}));
  EXPECT_TRUE(CapturedLog::Contains(CapturedLog::Take(),
                                    "Network: SUCCESS - Bound to Interface Index 1 (192.168.1.20)"));
}

// Opening a binding empties its stream table: the adapter's own binding stays.
TEST_F(BindByAddressTest, TheSameAdapterKeepsItsBinding) {
  Construct("192.168.1.20");
  CapturedLog::Take();
  // The search stops at index 1, finds that it is the bound one and sends nothing further: no
  // close, no open.
  EXPECT_EQ(Construct("192.168.1.20"), (std::vector<std::string>{"QueryBinding(0)", "QueryBinding(1)"}));
  EXPECT_TRUE(fakes.device->bound);
  EXPECT_EQ(fakes.device->boundIndex, 1);
  const auto lines = CapturedLog::Take();
  EXPECT_TRUE(CapturedLog::Contains(lines, "Network: Attempting to bind to Interface with IP: 192.168.1.20"));
  EXPECT_TRUE(
      CapturedLog::Contains(lines, "Network: Keeping binding 1, already on Interface with IP 192.168.1.20."));
  EXPECT_FALSE(CapturedLog::Contains(lines, "Network: Closing previous binding before re-bind."));
}

TEST_F(BindByAddressTest, AnotherAdapterIsBoundInPlaceOfTheOpenOne) {
  Construct("10.0.0.1");
  CapturedLog::Take();
  EXPECT_EQ(Construct("192.168.1.20"),
            (std::vector<std::string>{"QueryBinding(0)", "QueryBinding(1)", "CloseDevice", "SetBound(0)",
                                      "SetBoundIndex(255)", "QueryBinding(1)", "OpenDevice(\\DEVICE\\{eth1})",
                                      "SetMulticastEnable(1)", "SetBound(1)", "SetBoundIndex(1)"}));
  const auto lines = CapturedLog::Take();
  EXPECT_TRUE(CapturedLog::Contains(lines, "Network: Closing previous binding before re-bind."));
  EXPECT_TRUE(CapturedLog::Contains(lines, "Network: SUCCESS - Bound to Interface Index 1 (192.168.1.20)"));
}

TEST_F(BindByAddressTest, AddressWithoutAKernelBindingLeavesNoneOpen) {
  Construct("10.0.0.1");
  EXPECT_EQ(
      Construct("172.16.0.1"),  // only a device name without braces carries it
      (std::vector<std::string>{"QueryBinding(0)", "QueryBinding(1)", "QueryBinding(2)", "QueryBinding(3)",
                                "CloseDevice", "SetBound(0)", "SetBoundIndex(255)"}));
  EXPECT_FALSE(fakes.device->bound);
  EXPECT_TRUE(CapturedLog::Contains(
      CapturedLog::Take(), "Network: ERROR - Interface with IP 172.16.0.1 not found in Kernel list."));
}

// The configured adapter changed after init: start binds the new one, and the
// new binding gets the configuration before the audio thread streams.
TEST_F(BindByAddressTest, StartConfiguresTheBindingItOpened) {
  fakes.settings->values = Stored().Ip("10.0.0.1");
  const DriverObject object = MakeObject(fakes);
  ASSERT_EQ(object->init(nullptr), ASIOTrue);
  ASIOCallbacks callbacks{};
  callbacks.bufferSwitch = [](std::int32_t, ASIOBool) {};
  ASIOBufferInfo info{1, 0, {}};
  ASSERT_EQ(object->createBuffers(&info, 1, 144, &callbacks), ASE_OK);
  // Changed after init and createBuffers, so start is the step that has to notice the new address.
  fakes.settings->values = Stored().Ip("192.168.1.20");
  fakes.device->requests.clear();
  ASSERT_EQ(object->start(), ASE_OK);
  ASSERT_EQ(object->stop(), ASE_OK);
  std::vector<std::string> requests = fakes.device->requests;
  // Keeps the list up to the first SetRunning(1). What follows belongs to the audio thread and to
  // stop, not to the set-up being checked.
  requests.erase(std::find(requests.begin(), requests.end(), "SetRunning(1)") + 1, requests.end());
  EXPECT_EQ(requests,
            (std::vector<std::string>{"QueryBinding(0)", "QueryBinding(1)", "CloseDevice", "SetBound(0)",
                                      "SetBoundIndex(255)", "QueryBinding(1)", "OpenDevice(\\DEVICE\\{eth1})",
                                      "SetMulticastEnable(1)", "SetBound(1)", "SetBoundIndex(1)",
                                      "SetPacketConfig", "SetTxEnable(1)", "SetRunning(1)"}));
  // The fake sizes its rings when a binding is opened, from the configuration accepted so far.
  // They match here because one was accepted before start and remains valid across the close.
  EXPECT_TRUE(fakes.device->RingsMatchConfig());
}

TEST_F(BindByAddressTest, BindingThatDoesNotOpen) {
  // The binding is still listed and found by its address; just the open fails, so the object must
  // not mark itself as bound.
  fakes.device->bindings[0].opens = false;
  Construct("10.0.0.1");
  EXPECT_FALSE(fakes.device->bound);
  EXPECT_TRUE(CapturedLog::Contains(CapturedLog::Take(),
                                    "Network: ERROR - Found Interface Index 0 but failed to Open Device."));
}

// An address that selects no adapter, with the log line that gives the reason.
struct UntouchedCase {
  const char* address;
  const char* line;
};

TEST_F(BindByAddressTest, BindingUntouched) {
  for (const UntouchedCase& c : {UntouchedCase{"0.0.0.0", "Network: Auto-Binding (IP is 0.0.0.0 or empty)."},
                                 UntouchedCase{"", "Network: Auto-Binding (IP is 0.0.0.0 or empty)."},
                                 UntouchedCase{"192.168.1", "Network: Invalid IP string format."},
                                 UntouchedCase{"eth1; reboot", "Network: Invalid IP string format."}}) {
    // Each round needs an open binding to leave alone. The first round opens it; in later rounds
    // the same address finds it already bound.
    Construct("10.0.0.1");
    CapturedLog::Take();
    // An empty list means that not even a query was sent: the address is judged before the
    // bindings are searched.
    EXPECT_EQ(Construct(c.address), std::vector<std::string>{}) << c.address;
    EXPECT_TRUE(fakes.device->bound);
    EXPECT_TRUE(CapturedLog::Contains(CapturedLog::Take(), c.line)) << c.address;
  }
}

// A re-bind closes the binding and frees the rings that a streaming audio
// thread of this or the other process uses: it waits for a host reset.
TEST_F(BindByAddressTest, NoRebindWhileAudioStreams) {
  Construct("10.0.0.1");
  // Set directly on the field, so that streaming appears to be under way although no object here
  // has started it.
  fakes.device->running = true;
  CapturedLog::Take();
  // The streaming check comes before the search, so no request reaches the device and binding 0
  // stays as it was.
  EXPECT_EQ(Construct("192.168.1.20"), std::vector<std::string>{});
  EXPECT_EQ(fakes.device->boundIndex, 0);
  EXPECT_TRUE(
      CapturedLog::Contains(CapturedLog::Take(), "Network: Re-bind skipped while audio is streaming."));
}

}  // namespace
