// The access layer against Wendrix on the kernel model in this process: the
// control codes and lengths of every request, the cached state bytes, the ring
// geometry recorded at an open, and replies that a driver must never be
// trusted with (scripted).

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DriverFixture.h"
#include "ScopedTestRoot.h"
#include "SharedDriverStateView.h"
#include "TransportDevice.h"
#include "WendrixIoctl.h"
#include "kplat/model/DeviceBackend.h"
#include "platform/DeviceClient.h"

namespace {

using namespace wendrix;  // NOLINT(google-build-using-namespace)

// One control request as the backend saw it. Only the code and the two lengths are kept, never the
// data, and the defaulted comparison lets a whole vector of calls be checked with a single
// EXPECT_EQ.
struct Call {
  std::uint32_t code;
  std::uint32_t inputLength;
  std::uint32_t outputLength;
  bool operator==(const Call&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print calls in a failed
// comparison. The hex setting sticks to the stream, so it is switched back to decimal before the
// lengths.
std::ostream& operator<<(std::ostream& out, const Call& call) {
  return out << std::hex << "{0x" << call.code << std::dec << ", " << call.inputLength << ", "
             << call.outputLength << "}";
}

// The answer to one control code when no model is present. A negative status is a failure and
// delivers no output; the defaults mean success with zero bytes returned.
struct ScriptedReply {
  std::int32_t status = 0;
  std::uint32_t information = 0;
  std::vector<std::uint8_t> output;
};

// Records every control request; passes them on to the model, or answers them
// from a script when there is no model.
class RecordingBackend : public platform::DeviceBackend {
 public:
  // A null inner backend is allowed and selects the scripted mode in every method below.
  explicit RecordingBackend(std::shared_ptr<platform::DeviceBackend> inner) : inner_(std::move(inner)) {}

  std::vector<Call> calls;
  std::map<std::uint32_t, ScriptedReply> script;

  std::optional<std::uint64_t> Open(std::string_view path) override {
    // Without a model a fixed file id is returned, so that attaching the view succeeds and
    // requests can be sent at all.
    return inner_ ? inner_->Open(path) : std::optional<std::uint64_t>(1);
  }
  bool Attach(std::uint64_t fileId) override { return !inner_ || inner_->Attach(fileId); }
  void Detach(std::uint64_t fileId) override {
    if (inner_) inner_->Detach(fileId);
  }
  platform::DeviceReply Control(std::uint64_t fileId, std::uint32_t code, const void* input,
                                std::uint32_t inputLength, void* output,
                                std::uint32_t outputLength) override {
    // Recorded before the request is answered, so requests that fail are counted as well as those
    // that succeed.
    calls.push_back({code, inputLength, outputLength});
    if (inner_) return inner_->Control(fileId, code, input, inputLength, output, outputLength);
    // A code with no script gets a default entry inserted here and so succeeds with no output.
    // QueryBinding relies on this in the scripted tests, where the configuration request that may
    // follow it has no script.
    const ScriptedReply& reply = script[code];
    if (reply.status >= 0 && output != nullptr) {
      // Copies no more than either side holds: a 64-byte record sent to a 512-byte buffer writes
      // 64 bytes and leaves the rest alone. The returned byte count is not derived from this copy,
      // so a script can claim more or fewer bytes than it delivered.
      std::memcpy(output, reply.output.data(), std::min<std::size_t>(outputLength, reply.output.size()));
    }
    return {reply.status, reply.information};
  }
  std::optional<std::uint64_t> CreateEvent() override {
    return inner_ ? inner_->CreateEvent() : std::optional<std::uint64_t>(2);
  }
  platform::WaitStatus WaitEvent(std::uint64_t event, std::uint32_t timeoutMs) override {
    return inner_ ? inner_->WaitEvent(event, timeoutMs) : platform::WaitStatus::Failed;
  }
  void CloseEvent(std::uint64_t event) override {
    if (inner_) inner_->CloseEvent(event);
  }

  // Hands over the calls recorded so far and leaves the list empty, so each check sees only the
  // requests made since the previous one.
  std::vector<Call> Take() { return std::exchange(calls, {}); }

 private:
  std::shared_ptr<platform::DeviceBackend> inner_;
};

// Replaces both start-up hooks with functions that do nothing. The function that opens the control
// device keeps its default, which is how the view reaches the installed backend.
SharedDriverStateOptions InProcessOptions() {
  SharedDriverStateOptions options;
  options.startKernelService = [] {};
  options.settle = [] {};
  return options;
}

// The first process of a session, its device file reaching the given backend.
class AccessFixture : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<platform::DeviceBackend> inner) {
    backend_ = std::make_shared<RecordingBackend>(std::move(inner));
    // Must come before Attach, which opens the device file through whichever backend is installed
    // at that moment.
    platform::SetDeviceBackend(backend_);
    ASSERT_TRUE(view_.Attach());
  }
  void TearDown() override {
    // Detaches while the recording backend is still installed, and before the derived fixture's
    // driver and host process are destroyed.
    view_.Detach();
    platform::SetDeviceBackend(nullptr);
  }

  // Declaration order matters: the test root exists before the view is built and outlives it, and
  // the device is constructed on a view that already exists.
  platform::testing::ScopedTestRoot root_;
  std::shared_ptr<RecordingBackend> backend_;
  SharedDriverStateView view_{InProcessOptions()};
  TransportDevice device_{view_};
};

class TransportDeviceModelTest : public AccessFixture {
 protected:
  void SetUp() override {
    Start(kplat::model::MakeDeviceBackend(host_));
    // One output stream: the driver takes its samples per packet from the streams it sets up.
    *view_.Config() = test::MakePacketConfig(48000, 2, 8);
  }
  test::LoadedDriver driver_;
  // Initialised from driver_, so it has to stay declared after it. This adapter is the only one
  // unless a test adds another, which makes 0 the sole valid binding index.
  kplat::model::MemoryAdapter& adapter_ = driver_.AddAdapter();
  kplat::model::UserProcess host_{"host"};
};

// Runs one sequence on a single device, so each step depends on the state left by those before it
// and the table cannot be reordered freely.
TEST_F(TransportDeviceModelTest, EachRequestSendsItsCodeAndLengthsAndKeepsItsCache) {
  RingHeader* address = nullptr;
  std::uint32_t slotSize = 0;
  std::uint32_t slotCount = 0;
  const platform::Handle event = platform::CreateReceiveEvent();
  const SharedDriverState& state = *view_.State();
  // The lambdas capture by reference and run only when the loop reaches them. An empty call list
  // means the answer came from a cached byte or the arguments were refused before anything was
  // sent.
  struct Step {
    const char* what;
    std::function<bool()> request;
    bool result;
    std::vector<Call> calls;
  };
  // The open request carries the name in bytes without its terminator: 14 characters give 28.
  // QueryBinding answers true although no binding is open yet for the configuration it sends,
  // whereas SetPacketConfig on its own after the close answers false.
  const Step steps[] = {
      {"QueryBinding past the last",
       [&] { return device_.QueryBinding(1); },
       false,
       {{IOCTL_QUERY_BINDING, 4, 512}}},
      {"QueryBinding, then the configuration",
       [&] { return device_.QueryBinding(0); },
       true,
       {{IOCTL_QUERY_BINDING, 4, 512}, {IOCTL_SET_PACKET_CONFIG, 68, 0}}},
      {"OpenDevice",
       [&] { return device_.OpenDevice(device_.BindingName(), device_.BindingNameLength()); },
       true,
       {{IOCTL_OPEN_DEVICE, sizeof(u"\\DEVICE\\{eth0}") - 2, 0}}},
      {"SetPacketConfig",
       [&] { return device_.SetPacketConfig(); },
       true,
       {{IOCTL_SET_PACKET_CONFIG, 68, 0}}},
      {"SetTxEnable 0 on a fresh cache",
       [&] { return device_.SetTxEnable(0); },
       true,
       {{IOCTL_SET_TX_ENABLE, 1, 0}}},
      {"SetTxEnable 0 again", [&] { return device_.SetTxEnable(0); }, true, {}},
      {"GetTxEnable", [&] { return device_.GetTxEnable() == 0; }, true, {{IOCTL_GET_TX_ENABLE, 0, 1}}},
      {"SetTxEnable 1", [&] { return device_.SetTxEnable(1); }, true, {{IOCTL_SET_TX_ENABLE, 1, 0}}},
      {"SetMulticastEnable",
       [&] { return device_.SetMulticastEnable(1); },
       true,
       {{IOCTL_SET_MULTICAST_ENABLE, 1, 0}}},
      {"SetAuxFlag 0 as cached", [&] { return device_.SetAuxFlag(0); }, true, {}},
      {"SetAuxFlag 1", [&] { return device_.SetAuxFlag(1); }, true, {{IOCTL_SET_AUX_FLAG, 1, 0}}},
      {"ReadStreamStatus",
       [&] { return device_.ReadStreamStatus(); },
       true,
       {{IOCTL_READ_STREAM_STATUS, 0, 1744}}},
      {"RegisterRxEvent",
       [&] { return device_.RegisterRxEvent(event); },
       true,
       {{IOCTL_REGISTER_RX_EVENT, 8, 0}}},
      {"MapRxRing",
       [&] { return device_.MapRxRing(address, slotSize, slotCount); },
       true,
       {{IOCTL_MAP_RX_RING, 24, 24}}},
      {"MapTxRing",
       [&] { return device_.MapTxRing(address, slotSize, slotCount); },
       true,
       {{IOCTL_MAP_TX_RING, 24, 24}}},
      {"CloseDevice", [&] { return device_.CloseDevice(); }, true, {{IOCTL_CLOSE_DEVICE, 0, 0}}},
      {"SetPacketConfig without a binding",
       [&] { return device_.SetPacketConfig(); },
       false,
       {{IOCTL_SET_PACKET_CONFIG, 68, 0}}},
      {"GetTxEnable without a binding",
       [&] { return device_.GetTxEnable() == 0; },
       true,
       {{IOCTL_GET_TX_ENABLE, 0, 1}}},
      {"OpenDevice without a name", [&] { return device_.OpenDevice(nullptr, 8); }, false, {}},
      {"OpenDevice of length 0", [&] { return device_.OpenDevice(u"x", 0); }, false, {}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.request(), step.result) << step.what;
    EXPECT_EQ(backend_->Take(), step.calls) << step.what;
  }
  EXPECT_EQ(view_.Config()->Valid, 1);
  // Still 1 although the last GetTxEnable, made after the close, returned 0: reading the driver's
  // value does not overwrite the cached one.
  EXPECT_EQ(state.TxEnableCache, 1);
  EXPECT_EQ(state.MulticastCache, 1);
  EXPECT_EQ(state.AuxFlagCache, 1);
  EXPECT_EQ(slotCount, RING_SLOT_COUNT);
  platform::CloseReceiveEvent(event);
}

TEST_F(TransportDeviceModelTest, BindingNameIsWhatOpensTheAdapter) {
  ASSERT_TRUE(device_.QueryBinding(0));
  // The length is in bytes, so it is halved to count UTF-16 characters: 28 bytes give 14.
  const std::u16string name(device_.BindingName(), device_.BindingNameLength() / 2);
  EXPECT_EQ(name, u"\\DEVICE\\{eth0}");
  EXPECT_TRUE(device_.OpenDevice(device_.BindingName(), device_.BindingNameLength()));
}

TEST_F(TransportDeviceModelTest, AuxFlagTheDriverAlreadyHeldIsFalseButCached) {
  ASSERT_TRUE(device_.QueryBinding(0));
  ASSERT_TRUE(device_.OpenDevice(device_.BindingName(), device_.BindingNameLength()));
  ASSERT_TRUE(device_.SetAuxFlag(1));
  view_.State()->AuxFlagCache = 0;  // as left by another process's failed view of it
  // The altered cache differs from the requested value, which forces a request out. The driver
  // already holds 1 and the call answers false, yet the cache is brought back in line.
  EXPECT_FALSE(device_.SetAuxFlag(1));
  EXPECT_EQ(device_.AuxFlagCache(), 1);
}

// A binding opened before the driver took any configuration gets rings of
// slot size 0; the geometry word says so until an open after the configuration.
TEST_F(TransportDeviceModelTest, RingGeometryIsKnownOnlyForAnOpenAfterATakenConfiguration) {
  RingHeader* address = nullptr;
  // Starts at a value no mapping here returns, so the 0 expected below proves that the call wrote
  // it.
  std::uint32_t slotSize = 99;
  std::uint32_t slotCount = 0;
  ASSERT_TRUE(device_.QueryBinding(0));
  ASSERT_TRUE(device_.OpenDevice(device_.BindingName(), device_.BindingNameLength()));
  ASSERT_TRUE(device_.SetPacketConfig());
  // Taking a configuration does not resize rings that already exist; the geometry recorded at the
  // open still stands.
  EXPECT_FALSE(device_.RingsMatchConfig());
  ASSERT_TRUE(device_.MapRxRing(address, slotSize, slotCount));
  EXPECT_EQ(slotSize, 0u);

  ASSERT_TRUE(device_.CloseDevice());
  ASSERT_TRUE(device_.QueryBinding(0));
  ASSERT_TRUE(device_.OpenDevice(device_.BindingName(), device_.BindingNameLength()));
  EXPECT_TRUE(device_.RingsMatchConfig());
  ASSERT_TRUE(device_.MapRxRing(address, slotSize, slotCount));
  // 144 bytes per slot, from the configuration that was in force at this second open.
  EXPECT_EQ(slotSize, 2u * 24 * 3);

  // Changes only the shared configuration and sends nothing, so the recorded geometry no longer
  // agrees with it.
  view_.Config()->InputChannels = 8;
  EXPECT_FALSE(device_.RingsMatchConfig());
}

// The audio thread's first batch reads the stream table like every later one:
// the table exists before it, so no turn allocates.
TEST_F(TransportDeviceModelTest, StreamTableExistsBeforeTheFirstReadAndStaysPut) {
  // Fetched before any binding is opened, then compared after a read to show that the table was
  // filled in place rather than replaced.
  const StreamStatusTable* table = device_.StreamStatus();
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(device_.QueryBinding(0));
  ASSERT_TRUE(device_.OpenDevice(device_.BindingName(), device_.BindingNameLength()));
  ASSERT_TRUE(device_.ReadStreamStatus());
  EXPECT_EQ(device_.StreamStatus(), table);
}

// The kernel sizes a binding's rings from the configuration that binding took;
// one that never took any has slot size 0, whatever another binding took.
TEST_F(TransportDeviceModelTest, RingGeometryOfABindingThatNeverTookTheConfigurationIsUnknown) {
  kplat::model::AdapterConfig second;
  second.ifName = "eth1";
  second.mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
  // Makes index 1 a valid binding for this test.
  driver_.AddAdapter(second);
  ASSERT_TRUE(device_.QueryBinding(0));
  ASSERT_TRUE(device_.OpenDevice(device_.BindingName(), device_.BindingNameLength()));
  ASSERT_TRUE(device_.SetPacketConfig());
  ASSERT_TRUE(device_.CloseDevice());
  ASSERT_TRUE(device_.QueryBinding(0));
  ASSERT_TRUE(device_.OpenDevice(device_.BindingName(), device_.BindingNameLength()));
  // Establishes a matching geometry for the first adapter, so that the open of the second one has
  // to replace it and cannot pass by inheriting it.
  ASSERT_TRUE(device_.RingsMatchConfig());
  ASSERT_TRUE(device_.CloseDevice());

  ASSERT_TRUE(device_.QueryBinding(1));
  ASSERT_TRUE(device_.OpenDevice(device_.BindingName(), device_.BindingNameLength()));
  EXPECT_FALSE(device_.RingsMatchConfig());
  RingHeader* address = nullptr;
  std::uint32_t slotSize = 99;
  std::uint32_t slotCount = 0;
  ASSERT_TRUE(device_.MapRxRing(address, slotSize, slotCount));
  EXPECT_EQ(slotSize, 0u);

  // Configured now, and opened again: known.
  ASSERT_TRUE(device_.SetPacketConfig());
  ASSERT_TRUE(device_.CloseDevice());
  ASSERT_TRUE(device_.QueryBinding(1));
  ASSERT_TRUE(device_.OpenDevice(device_.BindingName(), device_.BindingNameLength()));
  EXPECT_TRUE(device_.RingsMatchConfig());
}

// A second holder in this process reaches the same open file; a third sends nothing.
TEST_F(TransportDeviceModelTest, SecondHolderSharesTheFileAndAThirdSendsNothing) {
  ASSERT_TRUE(device_.QueryBinding(0));
  ASSERT_TRUE(device_.OpenDevice(device_.BindingName(), device_.BindingNameLength()));
  // Sets the shared byte that the third holder reads at the end, although that holder has no
  // access to the device.
  ASSERT_TRUE(device_.SetBound(true));
  SharedDriverStateView second(InProcessOptions());
  SharedDriverStateView third(InProcessOptions());
  ASSERT_TRUE(second.Attach());
  ASSERT_FALSE(third.Attach());
  TransportDevice secondDevice(second);
  TransportDevice thirdDevice(third);
  // Drops the requests made so far, leaving only those of the second and third holders to be
  // checked.
  backend_->Take();

  EXPECT_TRUE(secondDevice.SetPacketConfig()) << "the binding of the shared file";
  EXPECT_FALSE(thirdDevice.SetPacketConfig());
  EXPECT_FALSE(thirdDevice.CloseDevice());
  // Exactly one request, the second holder's; both calls of the third were refused before reaching
  // the backend.
  EXPECT_EQ(backend_->Take(), (std::vector<Call>{{IOCTL_SET_PACKET_CONFIG, 68, 0}}));
  EXPECT_TRUE(thirdDevice.IsBound());
  second.Detach();
}

class TransportDeviceScriptedTest : public AccessFixture {
 protected:
  void SetUp() override { Start(nullptr); }

  template <typename Record>
  void Reply(std::uint32_t code, const Record& record, std::uint32_t information, std::int32_t status = 0) {
    ScriptedReply& reply = backend_->script[code];
    reply.status = status;
    reply.information = information;
    reply.output.resize(sizeof record);
    std::memcpy(reply.output.data(), &record, sizeof record);
  }
};

TEST_F(TransportDeviceScriptedTest, BindingNameOutsideTheReplyIsRefused) {
  struct Case {
    std::uint32_t nameOffset;
    std::uint32_t nameLength;
    std::uint32_t information;
    bool accepted;
  };
  // The head takes 24 bytes, so a name of 8 fills bytes 24 to 31 and its terminator 32 and 33: 34
  // bytes are needed and 33 is one short. In the wrapping case 24 + 0xFFFFFFF0 becomes 8 in 32
  // bits, which would pass a check done at that width.
  const Case cases[] = {
      {24, 8, 40, true},             // name, terminator and a description
      {24, 8, 33, false},            // terminator past the bytes returned
      {24, 20, 40, false},           // name past the bytes returned
      {8, 8, 40, false},             // inside the head
      {600, 8, 512, false},          // past the buffer
      {25, 8, 40, false},            // not on a character
      {24, 0xFFFFFFF0u, 40, false},  // wraps in 32 bits
      {24, 7, 40, false},            // half a character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nameOffset << " + " << c.nameLength << " of " << c.information);
    std::uint8_t reply[64] = {};
    const BindingInfo head{0, c.nameOffset, c.nameLength, 0, 0, BINDING_STATE_BOUND};
    std::memcpy(reply, &head, sizeof head);
    Reply(IOCTL_QUERY_BINDING, reply, c.information);
    // A bad name does not fail the query itself; the refusal shows only as a null name of length
    // 0.
    EXPECT_TRUE(device_.QueryBinding(0));
    EXPECT_EQ(device_.BindingName() != nullptr, c.accepted);
    EXPECT_EQ(device_.BindingNameLength(), c.accepted ? c.nameLength : 0u);
  }
}

TEST_F(TransportDeviceScriptedTest, OpenDeviceNamesLongerThanAByteCountAreRefused) {
  std::vector<char16_t> name(200, u'a');
  Reply(IOCTL_OPEN_DEVICE, std::uint8_t{1}, 1);
  EXPECT_TRUE(device_.OpenDevice(name.data(), 254));
  EXPECT_TRUE(device_.OpenDevice(name.data(), 255));
  // 256 is the first length that does not fit in one byte, where it would become 0. The buffer
  // holds 400 bytes, so this length is refused for its size and not for running past the name.
  EXPECT_FALSE(device_.OpenDevice(name.data(), 256));
  EXPECT_FALSE(device_.OpenDevice(name.data(), 0x10000));
  EXPECT_EQ(backend_->Take(), (std::vector<Call>{{IOCTL_OPEN_DEVICE, 254, 0}, {IOCTL_OPEN_DEVICE, 255, 0}}));
}

TEST_F(TransportDeviceScriptedTest, RingMappingIsTakenOnlyWhenItsSizeAddsUp) {
  constexpr std::uint64_t kAddress = 0x7F0000001000;
  struct Case {
    const char* what;
    RingMapping mapping;
    std::uint32_t information;
    bool accepted;
  };
  // The size must equal slot size times slot count plus 192 for the header: 144 * 5000 + 192 =
  // 720192. With 0x10000 slots of 0x10000 bytes the product is 0 in 32 bits, so 192 would seem to
  // match. In the failed mapping the request succeeds and the error sits inside the record.
  const Case cases[] = {
      {"mapped", {kAddress, 144 * 5000 + 192, 144, 5000, 0}, 24, true},
      {"slot size 0", {kAddress, 192, 0, 5000, 0}, 24, true},
      {"failed mapping", {0, 0, 0, 0, 0xC0000001}, 24, false},
      {"no address", {0, 144 * 5000 + 192, 144, 5000, 0}, 24, false},
      {"no slots", {kAddress, 192, 144, 0, 0}, 24, false},
      {"size short of the slots", {kAddress, 144 * 4999 + 192, 144, 5000, 0}, 24, false},
      {"product wraps in 32 bits", {kAddress, 192, 0x10000, 0x10000, 0}, 24, false},
      {"short reply", {kAddress, 144 * 5000 + 192, 144, 5000, 0}, 16, false},
  };
  for (const Case& c : cases) {
    // Recognisable starting values, so that the refused cases can show that none of the three
    // outputs was written.
    RingHeader* const unset = reinterpret_cast<RingHeader*>(0x10);
    RingHeader* address = unset;
    std::uint32_t slotSize = 3;
    std::uint32_t slotCount = 4;
    Reply(IOCTL_MAP_TX_RING, c.mapping, c.information);
    EXPECT_EQ(device_.MapTxRing(address, slotSize, slotCount), c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(address), kAddress) << c.what;
      EXPECT_EQ(slotSize, c.mapping.SlotSize) << c.what;
      EXPECT_EQ(slotCount, c.mapping.SlotCount) << c.what;
    } else {
      EXPECT_EQ(address, unset) << c.what;
      EXPECT_EQ(slotSize, 3u) << c.what;
      EXPECT_EQ(slotCount, 4u) << c.what;
    }
  }
}

TEST_F(TransportDeviceScriptedTest, FailedStreamStatusLeavesTheTableZero) {
  StreamStatus status{};
  status.GroupAddress[0] = 0xEF450114;
  Reply(IOCTL_READ_STREAM_STATUS, status, sizeof status);
  ASSERT_TRUE(device_.ReadStreamStatus());
  EXPECT_EQ(device_.StreamStatus()->Status.GroupAddress[0], 0xEF450114u);
  // The cast makes the status negative, so the backend copies nothing into the output buffer. The
  // zero expected below therefore comes from the access layer clearing the table, not from the
  // reply.
  Reply(IOCTL_READ_STREAM_STATUS, status, 0, static_cast<std::int32_t>(0xC0000001));
  EXPECT_FALSE(device_.ReadStreamStatus());
  EXPECT_EQ(device_.StreamStatus()->Status.GroupAddress[0], 0u);
}

}  // namespace
