// The driver object against Wendrix on the kernel model in this process,
// through the OS layer's device client, the shared state and the access layer:
// the control requests of the binding choice and init, and the audio road from
// RTP in through the host's buffer switches (loopback) to RTP out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "AsioTavrelFakes.h"
#include "AsioTavrelTransport.h"
#include "DriverFixture.h"
#include "WendrixIoctl.h"
#include "kplat/model/DeviceBackend.h"

namespace {

using namespace wendrix;  // NOLINT(google-build-using-namespace)
using asiotest::CapturedLog;
using asiotest::DriverObject;
using asiotest::Fakes;
using asiotest::Stored;

struct Request {
  std::uint32_t code;
  std::uint32_t inputLength;
  std::uint32_t outputLength;
  bool operator==(const Request&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Request& r) {
  return out << std::hex << "{0x" << r.code << std::dec << ", " << r.inputLength << ", " << r.outputLength
             << "}";
}

// Passes every request on to the model and keeps {code, lengths} of those sent
// from the test's own thread (the audio thread's are not its business here).
// Restart makes the device go away as a restarted wendrix-host does: the files
// and receive events made so far answer as gone, while new opens reach the
// driver. A gone file is closed at the driver only when its last handle is,
// so no ring is unmapped under a running audio thread.
class RecordingBackend final : public platform::DeviceBackend {
 public:
  explicit RecordingBackend(std::shared_ptr<platform::DeviceBackend> inner) : inner_(std::move(inner)) {}
  std::optional<std::uint64_t> Open(std::string_view path) override {
    const std::optional<std::uint64_t> file = inner_->Open(path);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (file) made_.insert(*file);
    return file;
  }
  bool Attach(std::uint64_t fileId) override { return inner_->Attach(fileId); }
  void Detach(std::uint64_t fileId) override { inner_->Detach(fileId); }
  platform::DeviceReply Control(std::uint64_t fileId, std::uint32_t code, const void* input,
                                std::uint32_t inputLength, void* output,
                                std::uint32_t outputLength) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (gone_.contains(fileId)) return {platform::DEVICE_STATUS_DEVICE_REMOVED, 0};
      if (std::this_thread::get_id() == recorded_) requests_.push_back({code, inputLength, outputLength});
    }
    return inner_->Control(fileId, code, input, inputLength, output, outputLength);
  }
  std::optional<std::uint64_t> CreateEvent() override {
    const std::optional<std::uint64_t> event = inner_->CreateEvent();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (event) made_.insert(*event);
    return event;
  }
  platform::WaitStatus WaitEvent(std::uint64_t event, std::uint32_t timeoutMs) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (gone_.contains(event)) return platform::WaitStatus::DeviceGone;
    }
    return inner_->WaitEvent(event, timeoutMs);
  }
  void CloseEvent(std::uint64_t event) override { inner_->CloseEvent(event); }

  std::vector<Request> Take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(requests_, {});
  }
  void Restart() {
    const std::lock_guard<std::mutex> lock(mutex_);
    gone_.merge(made_);
  }

 private:
  std::shared_ptr<platform::DeviceBackend> inner_;
  std::thread::id recorded_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::set<std::uint64_t> made_;  // files and events (the model numbers them apart)
  std::set<std::uint64_t> gone_;
};

SharedDriverStateOptions InProcessOptions() {
  SharedDriverStateOptions options;
  options.startKernelService = [] {};
  options.settle = [] {};
  return options;
}

constexpr std::uint32_t kEth1Address = 0x1401A8C0;  // 192.168.1.20 in memory order

class ModelFixture : public ::testing::Test {
 protected:
  explicit ModelFixture(kplat::model::Options options = {}) : driver(options) {
    driver.AddAdapter({.ifName = "eth0"});
    driver.AddAdapter({.ifName = "eth1", .mac = {0x02, 0, 0, 0, 0, 0x02}});
    backend = std::make_shared<RecordingBackend>(kplat::model::MakeDeviceBackend(host));
    platform::SetDeviceBackend(backend);
    EXPECT_TRUE(state.Attach());
    fakes.adapters->Add("{eth0}", {10, 0, 0, 1});
    fakes.adapters->Add("{eth1}", {192, 168, 1, 20});
    fakes.clock->Open();
  }
  ~ModelFixture() override {
    state.Detach();
    platform::SetDeviceBackend(nullptr);
  }

  DriverObject MakeObject() {
    AsioTavrelServices services = fakes.Services();
    services.device = access;
    services.transport = access;
    return DriverObject(new AsioTavrel(std::move(services)));
  }

  std::uint32_t IndexOf(const std::u16string& name) {
    for (std::uint32_t i = 0; transport.QueryBinding(i); ++i) {
      if (std::u16string(transport.BindingName(), transport.BindingNameLength() / 2) == name) return i;
    }
    return 255;
  }

  platform::testing::ScopedTestRoot root;
  test::LoadedDriver driver;
  kplat::model::UserProcess host{"audio host"};
  std::shared_ptr<RecordingBackend> backend;
  SharedDriverStateView state{InProcessOptions()};
  TransportDevice transport{state};
  std::shared_ptr<TransportDeviceAccess> access = std::make_shared<TransportDeviceAccess>(transport, state);
  Fakes fakes{root};
};

TEST_F(ModelFixture, BindsByAddressAndOpensAgainForTheRingSizes) {
  const std::uint32_t eth1 = IndexOf(u"\\DEVICE\\{eth1}");
  ASSERT_LT(eth1, 2u);
  const std::uint32_t nameLength = sizeof(u"\\DEVICE\\{eth1}") - 2;
  fakes.settings->values = Stored().Ip("192.168.1.20").Mcast("239.69.1.0").Inputs(8).Outputs(16);
  backend->Take();
  const DriverObject object = MakeObject();

  const Request query{IOCTL_QUERY_BINDING, 4, 512};
  const Request config{IOCTL_SET_PACKET_CONFIG, 68, 0};
  std::vector<Request> scan;
  for (std::uint32_t i = 0; i <= eth1; ++i) scan.insert(scan.end(), {query, config});
  std::vector<Request> expected = scan;
  expected.insert(expected.end(),
                  {query, config, {IOCTL_OPEN_DEVICE, nameLength, 0}, {IOCTL_SET_MULTICAST_ENABLE, 1, 0}});
  EXPECT_EQ(backend->Take(), expected);
  EXPECT_TRUE(transport.IsBound());
  EXPECT_EQ(transport.BoundIndex(), eth1);

  // The binding was opened before any configuration reached the kernel, so
  // init opens it again once its configuration is in.
  ASSERT_EQ(object->init(nullptr), ASIOTrue);
  EXPECT_EQ(backend->Take(), (std::vector<Request>{config,
                                                   {IOCTL_CLOSE_DEVICE, 0, 0},
                                                   query,
                                                   config,
                                                   {IOCTL_OPEN_DEVICE, nameLength, 0},
                                                   {IOCTL_SET_MULTICAST_ENABLE, 1, 0},
                                                   config}));
  EXPECT_TRUE(transport.RingsMatchConfig());
  EXPECT_EQ(state.Config()->InterfaceAddress, kEth1Address);

  // A second init finds rings that fit: one configuration request.
  ASSERT_EQ(object->init(nullptr), ASIOTrue);
  EXPECT_EQ(backend->Take(), std::vector<Request>{config});

  RingHeader* ring = nullptr;
  std::uint32_t slotSize = 0;
  std::uint32_t slotCount = 0;
  ASSERT_TRUE(transport.MapRxRing(ring, slotSize, slotCount));
  EXPECT_EQ(slotSize, 8u * 24 * 3);
  ASSERT_TRUE(transport.MapTxRing(ring, slotSize, slotCount));
  EXPECT_EQ(slotSize, 16u * 24 * 3);
}

// The default binding of a fresh session gets slot size 0 from the kernel;
// init opens it again so the host gets buffer switches at all.
TEST_F(ModelFixture, DefaultBindingIsOpenedAgainWithItsConfiguration) {
  fakes.settings->values = Stored().Inputs(8).Outputs(8);
  const DriverObject object = MakeObject();
  ASSERT_EQ(object->init(nullptr), ASIOTrue);
  EXPECT_EQ(transport.BoundIndex(), 0);
  RingHeader* ring = nullptr;
  std::uint32_t slotSize = 0;
  std::uint32_t slotCount = 0;
  ASSERT_TRUE(transport.MapRxRing(ring, slotSize, slotCount));
  EXPECT_EQ(slotSize, 8u * 24 * 3);
}

// The host side of the audio road: every buffer switch copies each input half
// to the output half of the same index.
void LoopbackSwitch(std::int32_t index, ASIOBool);

// A host that asks for eight inputs and eight outputs and loops each input
// to its output at every buffer switch.
struct LoopbackHost {
  static constexpr int kChannels = 8;
  static constexpr std::int32_t kBufferSize = 144;
  std::int32_t bufferSize = kBufferSize;
  ASIOBufferInfo infos[2 * kChannels];
  ASIOCallbacks callbacks{};
  std::atomic<int> switches{0};
  // The switch numbered holdAtSwitch returns only when the test releases it:
  // a host late with its buffer.
  int holdAtSwitch = 0;
  std::mutex holdMutex;
  std::condition_variable holdChanged;
  std::atomic<bool> holding{false};
  bool released = false;

  LoopbackHost() {
    for (int c = 0; c < kChannels; ++c) {
      infos[c] = {ASIOTrue, c, {}};
      infos[kChannels + c] = {ASIOFalse, c, {}};
    }
    callbacks.bufferSwitch = &LoopbackSwitch;
  }

  void Release() {
    const std::lock_guard<std::mutex> lock(holdMutex);
    released = true;
    holdChanged.notify_all();
  }
};
LoopbackHost* g_host = nullptr;

void LoopbackSwitch(std::int32_t index, ASIOBool) {
  for (int c = 0; c < LoopbackHost::kChannels; ++c) {
    std::memcpy(g_host->infos[LoopbackHost::kChannels + c].buffers[index], g_host->infos[c].buffers[index],
                g_host->bufferSize * sizeof(std::int32_t));
  }
  if (++g_host->switches != g_host->holdAtSwitch) return;
  std::unique_lock<std::mutex> lock(g_host->holdMutex);
  g_host->holding = true;
  g_host->holdChanged.wait(lock, [] { return g_host->released; });
  g_host->holding = false;
}

constexpr std::uint32_t kBlock = 8 * 24 * 3;

// Packet k carries for channel c and sample i the 24-bit value that names all three.
std::vector<std::uint8_t> Payload(std::uint32_t k) {
  std::vector<std::uint8_t> payload(kBlock);
  for (std::uint32_t i = 0; i < 24; ++i) {
    for (std::uint32_t c = 0; c < 8; ++c) {
      const std::uint32_t value = ((k + 1) & 0xFFFF) << 8 | i << 3 | c;
      std::uint8_t* sample = &payload[(i * 8 + c) * 3];
      sample[0] = static_cast<std::uint8_t>(value >> 16);
      sample[1] = static_cast<std::uint8_t>(value >> 8);
      sample[2] = static_cast<std::uint8_t>(value);
    }
  }
  return payload;
}

class AudioRoadTest : public ModelFixture {
 protected:
  AudioRoadTest() : ModelFixture({.clock = kplat::model::ClockMode::Real}) {}

  // The adapter of the binding the driver object uses.
  kplat::model::MemoryAdapter& BoundAdapter() {
    return driver.Adapter(transport.BoundIndex() == IndexOf(u"\\DEVICE\\{eth1}") ? 1 : 0);
  }

  void AnnounceStream() {
    BoundAdapter().Inject(
        test::SapFrame(SAP_FLAGS_ANNOUNCE, test::RemoteSdp(test::kMulticastBase + RX_GROUP_OFFSET, "Stage")));
    kplat::model::RunWorkItems();
  }

  // Announces the remote stream and waits (bounded) for the audio thread's view
  // of the receive ring, by which packets are paced so that none is skipped as
  // backlog; null when it never came.
  RingHeader* AnnounceStreamAndMapRxRing() {
    AnnounceStream();
    return MapRxRing();
  }

  RingHeader* MapRxRing() {
    RingHeader* rx = nullptr;
    std::uint32_t slotSize = 0;
    std::uint32_t slotCount = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!transport.MapRxRing(rx, slotSize, slotCount) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return rx;
  }

  // Sends count packets of the remote stream, each once the audio thread has
  // taken the one before (bounded), so that none is skipped as backlog. While
  // the host holds a buffer switch, the next `duringHold` packets go out without
  // waiting, then the host is released.
  void SendPaced(RingHeader* rx, std::uint32_t count, std::uint32_t duringHold = 0) {
    kplat::model::MemoryAdapter& adapter = BoundAdapter();
    for (std::uint32_t k = 0; k < count; ++k) {
      adapter.Inject(test::RtpFrame(test::kMulticastBase + RX_GROUP_OFFSET,
                                    static_cast<std::uint16_t>(100 + k), payloadOf(k)));
      if (g_host->holding && duringHold > 0) {
        if (--duringHold == 0) g_host->Release();
        continue;
      }
      const std::uint64_t produced = __atomic_load_n(&rx->ProducedPosition, __ATOMIC_SEQ_CST);
      const auto turn = std::chrono::steady_clock::now() + std::chrono::milliseconds(k == 0 ? 50 : 2000);
      while (std::chrono::steady_clock::now() < turn && !(g_host->holding && duringHold > 0) &&
             (k == 0 || __atomic_load_n(&rx->ConsumedPosition, __ATOMIC_SEQ_CST) < produced)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  }

  // What SendPaced sends as packet k of the remote stream.
  std::function<std::vector<std::uint8_t>(std::uint32_t)> payloadOf = Payload;
};

TEST_F(AudioRoadTest, RtpInLoopbackRtpOutSamplesEqual) {
  fakes.settings->values = Stored().Ip("192.168.1.20").Mcast("239.69.1.0").Inputs(8).Outputs(8).Tx(1);
  const DriverObject object = MakeObject();
  ASSERT_EQ(object->init(nullptr), ASIOTrue);
  LoopbackHost hostSide;
  g_host = &hostSide;
  ASSERT_EQ(object->createBuffers(hostSide.infos, 16, LoopbackHost::kBufferSize, &hostSide.callbacks),
            ASE_OK);
  // A buffer size stored after createBuffers reaches the host through its
  // reset; this run keeps the one its buffers were made with.
  fakes.settings->values =
      Stored().Ip("192.168.1.20").Mcast("239.69.1.0").Inputs(8).Outputs(8).Tx(1).Buffer(96);
  ASSERT_EQ(object->start(), ASE_OK);

  kplat::model::MemoryAdapter& eth1 = driver.Adapter(1);
  RingHeader* rx = AnnounceStreamAndMapRxRing();
  ASSERT_NE(rx, nullptr);
  constexpr std::uint32_t kPackets = 240;
  SendPaced(rx, kPackets);
  EXPECT_GE(hostSide.switches, static_cast<int>(kPackets / 6) - 2);
  ASSERT_EQ(object->stop(), ASE_OK);
  ASIOSamples position{};
  ASSERT_EQ(object->getSamplePosition(&position, nullptr), ASE_OK);
  EXPECT_EQ(position.lo, static_cast<std::uint32_t>(hostSide.switches) * 144u);

  // Every frame sent carries silence until the loop closes, then packet after
  // packet of what came in, in order and bit for bit.
  const std::vector<kplat::model::Frame> frames = eth1.TakeSentFrames();
  std::int64_t previous = -1;
  int carried = 0;
  for (const kplat::model::Frame& frame : frames) {
    ASSERT_EQ(frame.size(), RTP_FRAME_HEADER_SIZE + kBlock);
    const std::vector<std::uint8_t> payload(frame.begin() + RTP_FRAME_HEADER_SIZE, frame.end());
    if (std::all_of(payload.begin(), payload.end(), [](std::uint8_t b) { return b == 0; })) {
      ASSERT_EQ(previous, -1) << "silence after audio";
      continue;
    }
    const std::int64_t k = (std::int64_t{payload[0]} << 8 | payload[1]) - 1;
    ASSERT_GE(k, 0);
    if (previous >= 0) {
      ASSERT_EQ(k, previous + 1);
    }
    ASSERT_EQ(payload, Payload(static_cast<std::uint32_t>(k))) << k;
    previous = k;
    ++carried;
  }
  EXPECT_GE(carried, static_cast<int>(kPackets) / 2) << frames.size() << " frames";
  g_host = nullptr;
}

// The host is late with one buffer: its switch returns only after four more
// packets (less than the six of a buffer) came in and clocked the output. The
// send ring's reserve covers them: the output goes on without a gap, each RTP
// sequence number once, and the audio stays in order. Without the reserve the
// first of them finds the send ring empty.
TEST_F(AudioRoadTest, HostLateByLessThanABufferLeavesNoGapInTheOutput) {
  fakes.settings->values = Stored().Ip("192.168.1.20").Mcast("239.69.1.0").Inputs(8).Outputs(8).Tx(1);
  LoopbackHost hostSide;
  g_host = &hostSide;
  hostSide.holdAtSwitch = 20;
  const DriverObject object = MakeObject();
  // Whatever fails below, the audio thread is not left in the held switch when
  // the object stops it.
  const std::unique_ptr<LoopbackHost, void (*)(LoopbackHost*)> release(&hostSide,
                                                                       [](LoopbackHost* h) { h->Release(); });
  ASSERT_EQ(object->init(nullptr), ASIOTrue);
  ASSERT_EQ(object->createBuffers(hostSide.infos, 16, LoopbackHost::kBufferSize, &hostSide.callbacks),
            ASE_OK);
  ASSERT_EQ(object->start(), ASE_OK);
  RingHeader* rx = AnnounceStreamAndMapRxRing();
  ASSERT_NE(rx, nullptr);
  constexpr std::uint32_t kPackets = 240;
  SendPaced(rx, kPackets, 4);
  EXPECT_TRUE(hostSide.released) << "the host never reached switch " << hostSide.holdAtSwitch;
  ASSERT_EQ(object->stop(), ASE_OK);

  const std::vector<kplat::model::Frame> frames = BoundAdapter().TakeSentFrames();
  ASSERT_GE(frames.size(), kPackets / 2);
  std::int64_t previous = -1;
  for (const kplat::model::Frame& frame : frames) {
    ASSERT_EQ(frame.size(), RTP_FRAME_HEADER_SIZE + kBlock);
    if (frame[RTP_FRAME_HEADER_SIZE] == 0 && frame[RTP_FRAME_HEADER_SIZE + 1] == 0) continue;  // silence
    const std::int64_t k =
        (std::int64_t{frame[RTP_FRAME_HEADER_SIZE]} << 8 | frame[RTP_FRAME_HEADER_SIZE + 1]) - 1;
    if (previous >= 0) {
      EXPECT_EQ(k, previous + 1) << "audio in order";
    }
    previous = k;
  }
  const auto sequenceOf = [](const kplat::model::Frame& frame) {
    return static_cast<std::uint16_t>(frame[44] << 8 | frame[45]);
  };
  std::uint16_t expected = sequenceOf(frames.front());
  int gaps = 0;
  for (const kplat::model::Frame& frame : frames) {
    if (sequenceOf(frame) != expected) ++gaps;
    expected = static_cast<std::uint16_t>(sequenceOf(frame) + 1);
  }
  EXPECT_EQ(gaps, 0) << frames.size() << " frames";
  g_host = nullptr;
}

// Sample n of the remote stream (packet n / S, sample n % S) carries n + 1 on
// every channel, so a sample that comes back names the packet time it came in.
std::vector<std::uint8_t> NumberedPayload(std::uint32_t k, std::uint32_t samplesPerPacket) {
  std::vector<std::uint8_t> payload(LoopbackHost::kChannels * samplesPerPacket * BYTES_PER_SAMPLE);
  for (std::uint32_t i = 0; i < samplesPerPacket; ++i) {
    const std::uint32_t value = k * samplesPerPacket + i + 1;
    for (std::uint32_t c = 0; c < LoopbackHost::kChannels; ++c) {
      std::uint8_t* sample = &payload[(i * LoopbackHost::kChannels + c) * BYTES_PER_SAMPLE];
      sample[0] = static_cast<std::uint8_t>(value >> 16);
      sample[1] = static_cast<std::uint8_t>(value >> 8);
      sample[2] = static_cast<std::uint8_t>(value);
    }
  }
  return payload;
}

struct RoundTripCase {
  std::uint32_t rate;
  std::int32_t bufferSize;
  std::uint32_t samplesPerPacket;
  std::uint32_t samples;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.bufferSize << " at " << c.rate; }

class LoopbackRoundTripTest : public AudioRoadTest, public ::testing::WithParamInterface<RoundTripCase> {
 protected:
  LoopbackRoundTripTest() { g_host = &hostSide; }
  ~LoopbackRoundTripTest() override { g_host = nullptr; }

  LoopbackHost hostSide;
};

// The output's RTP timestamps count packet times from the first packet that came
// in, as the input's sample numbers do: a sample sent back at timestamp t that
// came in as sample n made a round trip of t - n samples. It is the same for
// every sample: B + R + 1 packet times, 5 + 6 + 1 at both 128 / 24 and 256 / 48.
// B is the buffer in whole packets (rounded down), R the reserve (rounded up),
// and the 1 the packet the receive ring holds back: it shows a packet to the
// audio thread once the next one has landed. No part of a packet waits for
// the next buffer when the reserve is reached: three buffers are exactly 16
// packets. The output latency the driver reports, the buffer and the reserve,
// is short of it by less than two packets: the packet held back and the part
// of one by which B packets fall short of the buffer.
TEST_P(LoopbackRoundTripTest, IsTheBufferAndTheReserve) {
  const RoundTripCase c = GetParam();
  fakes.settings->values = Stored()
                               .Ip("192.168.1.20")
                               .Mcast("239.69.1.0")
                               .Inputs(8)
                               .Outputs(8)
                               .Tx(1)
                               .Rate(c.rate)
                               .Buffer(static_cast<std::uint32_t>(c.bufferSize));
  hostSide.bufferSize = c.bufferSize;
  payloadOf = [&](std::uint32_t k) { return NumberedPayload(k, c.samplesPerPacket); };
  const DriverObject object = MakeObject();
  ASSERT_EQ(object->init(nullptr), ASIOTrue);
  ASSERT_EQ(object->createBuffers(hostSide.infos, 16, c.bufferSize, &hostSide.callbacks), ASE_OK);
  ASSERT_EQ(object->start(), ASE_OK);
  BoundAdapter().Inject(test::SapFrame(
      SAP_FLAGS_ANNOUNCE,
      test::RemoteSdp(test::kMulticastBase + RX_GROUP_OFFSET, "Stage", static_cast<int>(c.rate))));
  kplat::model::RunWorkItems();
  RingHeader* rx = MapRxRing();
  ASSERT_NE(rx, nullptr);
  SendPaced(rx, 120);
  ASSERT_EQ(object->stop(), ASE_OK);

  std::set<std::uint32_t> roundTrips;
  for (const kplat::model::Frame& frame : BoundAdapter().TakeSentFrames()) {
    ASSERT_EQ(frame.size(),
              RTP_FRAME_HEADER_SIZE + LoopbackHost::kChannels * c.samplesPerPacket * BYTES_PER_SAMPLE);
    const std::uint8_t* sample = &frame[RTP_FRAME_HEADER_SIZE];
    const std::uint32_t value = std::uint32_t{sample[0]} << 16 | std::uint32_t{sample[1]} << 8 | sample[2];
    if (value == 0) continue;  // silence until the loop closes
    const std::uint32_t timestamp = std::uint32_t{frame[46]} << 24 | std::uint32_t{frame[47]} << 16 |
                                    std::uint32_t{frame[48]} << 8 | frame[49];
    roundTrips.insert(timestamp - (value - 1));
  }
  EXPECT_EQ(roundTrips, std::set<std::uint32_t>{c.samples});
  std::int32_t input = 0, output = 0;
  ASSERT_EQ(object->getLatencies(&input, &output), ASE_OK);
  const auto shortBy = static_cast<std::int32_t>(c.samples) - output;
  EXPECT_GT(shortBy, 0);
  EXPECT_LT(shortBy, 2 * static_cast<std::int32_t>(c.samplesPerPacket));
}

INSTANTIATE_TEST_SUITE_P(Table, LoopbackRoundTripTest,
                         ::testing::Values(RoundTripCase{48000, 128, 24, 12 * 24},
                                           RoundTripCase{96000, 256, 48, 12 * 48}));

// A loopback host session on the adapter chosen by its address.
class LoopbackSessionTest : public AudioRoadTest {
 protected:
  explicit LoopbackSessionTest(const char* address = "192.168.1.20") {
    g_host = &hostSide;
    StoreAddress(address);
  }
  ~LoopbackSessionTest() override { g_host = nullptr; }

  void StoreAddress(const char* address) {
    fakes.settings->values = Stored().Ip(address).Mcast("239.69.1.0").Inputs(8).Outputs(8).Tx(1);
  }
  bool InitAndCreateBuffers(const DriverObject& object) {
    return object->init(nullptr) == ASIOTrue &&
           object->createBuffers(hostSide.infos, 16, LoopbackHost::kBufferSize, &hostSide.callbacks) ==
               ASE_OK;
  }

  static constexpr std::uint32_t kPackets = 120;
  static constexpr int kSwitches = static_cast<int>(kPackets / 6) - 2;
  LoopbackHost hostSide;
};

// Start binds the adapter stored after init, configures the new binding and
// makes its rings fit before streaming.
TEST_F(LoopbackSessionTest, StartOnAnotherAdapterStreamsFromIt) {
  const DriverObject object = MakeObject();
  ASSERT_TRUE(InitAndCreateBuffers(object));
  StoreAddress("10.0.0.1");
  ASSERT_EQ(object->start(), ASE_OK);
  ASSERT_EQ(transport.BoundIndex(), IndexOf(u"\\DEVICE\\{eth0}"));
  RingHeader* rx = AnnounceStreamAndMapRxRing();
  ASSERT_NE(rx, nullptr);
  SendPaced(rx, kPackets);
  EXPECT_GE(hostSide.switches, kSwitches);
  ASSERT_EQ(object->stop(), ASE_OK);
}

// The remote stream announced before start, with the adapter chosen by its
// address and by default.
class AnnouncedBeforeStartTest : public LoopbackSessionTest,
                                 public ::testing::WithParamInterface<const char*> {
 protected:
  AnnouncedBeforeStartTest() : LoopbackSessionTest(GetParam()) {}
};

// Opening a binding empties its stream table, and devices announce only every
// so often: start keeps the binding it has, so the stream plays at once.
TEST_P(AnnouncedBeforeStartTest, HostGetsBufferSwitchesRightAfterStart) {
  const DriverObject object = MakeObject();
  ASSERT_TRUE(InitAndCreateBuffers(object));
  AnnounceStream();
  ASSERT_EQ(object->start(), ASE_OK);
  RingHeader* rx = MapRxRing();
  ASSERT_NE(rx, nullptr);
  SendPaced(rx, kPackets);
  EXPECT_GE(hostSide.switches, kSwitches);
  ASSERT_EQ(object->stop(), ASE_OK);
}

INSTANTIATE_TEST_SUITE_P(Addresses, AnnouncedBeforeStartTest, ::testing::Values("192.168.1.20", "0.0.0.0"));

std::atomic<int> g_resetRequests{0};

std::int32_t CountResets(std::int32_t selector, std::int32_t, void*, double*) {
  if (selector == kAsioResetRequest) ++g_resetRequests;
  return 1;
}

// Wendrix goes away under a streaming host and comes back.
class DeviceRestartTest : public AudioRoadTest {
 protected:
  DeviceRestartTest() {
    g_resetRequests = 0;
    g_host = &hostSide;
    hostSide.callbacks.asioMessage = &CountResets;
    fakes.settings->values = Stored().Ip("192.168.1.20").Mcast("239.69.1.0").Inputs(8).Outputs(8).Tx(1);
  }
  ~DeviceRestartTest() override { g_host = nullptr; }

  // A host session up to start; null when a step failed.
  DriverObject StartSession() {
    DriverObject object = MakeObject();
    if (object->init(nullptr) != ASIOTrue ||
        object->createBuffers(hostSide.infos, 16, LoopbackHost::kBufferSize, &hostSide.callbacks) != ASE_OK ||
        object->start() != ASE_OK) {
      return nullptr;
    }
    return object;
  }

  // The remote stream is announced and sends, paced to the audio thread,
  // until the host got buffer switches.
  bool HostGetsBufferSwitches() {
    if (AnnounceStreamAndMapRxRing() == nullptr) return false;
    kplat::model::MemoryAdapter& eth1 = driver.Adapter(1);
    const int before = hostSide.switches;
    for (std::uint32_t k = 0; k < 240 && hostSide.switches < before + 4; ++k) {
      eth1.Inject(test::RtpFrame(test::kMulticastBase + RX_GROUP_OFFSET,
                                 static_cast<std::uint16_t>(sequence++), Payload(k)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return hostSide.switches >= before + 4;
  }

  LoopbackHost hostSide;
  std::uint32_t sequence = 100;
};

TEST_F(DeviceRestartTest, HostGetsOneResetAndTheNextInitStreamsAgain) {
  DriverObject object = StartSession();
  ASSERT_NE(object, nullptr);
  ASSERT_TRUE(HostGetsBufferSwitches());

  backend->Restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_resetRequests == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(g_resetRequests, 1);
  EXPECT_TRUE(transport.DeviceLost());
  // The watcher's pauses are open here: a loss answered twice would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * CONFIG_WAIT_MS));
  EXPECT_EQ(g_resetRequests, 1);

  // The host's reset: the old object goes, a new one is made and started.
  ASSERT_EQ(object->stop(), ASE_OK);
  ASSERT_EQ(object->disposeBuffers(), ASE_OK);
  object.reset();
  object = StartSession();
  ASSERT_NE(object, nullptr);
  EXPECT_FALSE(transport.DeviceLost());
  EXPECT_TRUE(
      CapturedLog::Contains(CapturedLog::Take(), "ASIO: init - Control device lost. Opening it again."));
  EXPECT_TRUE(HostGetsBufferSwitches());
  EXPECT_EQ(g_resetRequests, 1);
  ASSERT_EQ(object->stop(), ASE_OK);
}

}  // namespace
