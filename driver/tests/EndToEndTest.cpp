// The ASIO driver's calling order against an in-memory adapter: open,
// configure, re-open, register the event, map both rings, enable transmit;
// then SAP brings two input streams whose RTP packets fill the receive ring
// and clock the send ring out as RTP frames.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "WendrixConstants.h"

namespace wendrix::test {
namespace {

constexpr std::uint32_t kBlock = 8 * 24 * 3;  // one stream's block at 48000 Hz
constexpr std::uint32_t kPackets = 1000;      // per input stream

std::uint8_t RxByte(std::uint32_t stream, std::uint32_t packet, std::uint32_t i) {
  return static_cast<std::uint8_t>(stream * 101 + packet * 7 + i);
}
std::uint8_t TxByte(std::uint64_t position, std::uint32_t i) {
  return static_cast<std::uint8_t>(position * 13 + i);
}

std::vector<std::uint8_t> RxPayload(std::uint32_t stream, std::uint32_t packet) {
  std::vector<std::uint8_t> payload(kBlock);
  for (std::uint32_t i = 0; i < kBlock; ++i) payload[i] = RxByte(stream, packet, i);
  return payload;
}

std::uint16_t Be16(const Frame& f, std::size_t at) {
  return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]);
}
std::uint32_t Be32(const Frame& f, std::size_t at) {
  return std::uint32_t{f[at]} << 24 | std::uint32_t{f[at + 1]} << 16 | std::uint32_t{f[at + 2]} << 8 |
         f[at + 3];
}

class EndToEnd : public ::testing::Test {
 protected:
  // The ASIO driver's order up to streaming.
  void StartStreaming() {
    ASSERT_EQ(kplat::model::IndicateBindsComplete(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(file_.GetByte(IOCTL_BIND_WAIT), 1);
    name_ = file_.BindingName(0);
    ASSERT_EQ(name_, adapter_.DeviceName());
    ASSERT_EQ(file_.OpenBinding(name_).status, STATUS_SUCCESS);
    ASSERT_EQ(file_.SetByte(IOCTL_SET_MULTICAST_ENABLE, 1).status, STATUS_SUCCESS);
    ASSERT_EQ(file_.Configure(MakePacketConfig(48000, 16, 16)).status, STATUS_SUCCESS);
    // start: InterfaceIP names an address, so the binding is opened again.
    ASSERT_EQ(file_.Ioctl(IOCTL_CLOSE_DEVICE).status, STATUS_SUCCESS);
    ASSERT_EQ(file_.OpenBinding(name_).status, STATUS_SUCCESS);
    ASSERT_EQ(file_.SetByte(IOCTL_SET_MULTICAST_ENABLE, 1).status, STATUS_SUCCESS);
    ASSERT_EQ(file_.SetByte(IOCTL_SET_TX_ENABLE, 1).status, STATUS_SUCCESS);
    EXPECT_EQ(file_.GetByte(IOCTL_GET_TX_ENABLE), 1);
    EXPECT_EQ(file_.SetByte(IOCTL_SET_AUX_FLAG, 1).information, 1u);
    ASSERT_EQ(host_.CreateEvent(false, false, &event_), STATUS_SUCCESS);
    ASSERT_EQ(file_.Ioctl(IOCTL_REGISTER_RX_EVENT, &event_, 8, nullptr, 0).status, STATUS_SUCCESS);
    rx_ = file_.Map(IOCTL_MAP_RX_RING);
    tx_ = file_.Map(IOCTL_MAP_TX_RING);
    ASSERT_EQ(rx_.Status, 0u);
    ASSERT_EQ(tx_.Status, 0u);
    ASSERT_EQ(rx_.SlotSize, 2 * kBlock);
    ASSERT_EQ(tx_.SlotSize, 2 * kBlock);
  }

  void Announce(std::uint32_t k, const char* name) {
    adapter_.Inject(SapFrame(SAP_FLAGS_ANNOUNCE, RemoteSdp(kMulticastBase + RX_GROUP_OFFSET + k, name)));
    kplat::model::RunWorkItems();
  }

  RingHeader* RxHeader() { return reinterpret_cast<RingHeader*>(rx_.UserAddress); }
  RingHeader* TxHeader() { return reinterpret_cast<RingHeader*>(tx_.UserAddress); }
  std::uint8_t* RxSlot(std::uint64_t p) {
    return reinterpret_cast<std::uint8_t*>(rx_.UserAddress) + 192 + (p % 5000) * rx_.SlotSize;
  }
  std::uint8_t* TxSlot(std::uint64_t p) {
    return reinterpret_cast<std::uint8_t*>(tx_.UserAddress) + 192 + (p % 5000) * tx_.SlotSize;
  }

  // The audio thread's side of the send ring: fills positions [from, to) and publishes.
  void ProduceTx(std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t p = from; p < to; ++p) {
      for (std::uint32_t i = 0; i < tx_.SlotSize; ++i) TxSlot(p)[i] = TxByte(p, i);
    }
    __atomic_store_n(&TxHeader()->ProducedPosition, to, __ATOMIC_SEQ_CST);
  }

  LoadedDriver driver_;
  MemoryAdapter& adapter_ = driver_.AddAdapter();
  UserProcess host_{"audio host"};
  DeviceFile file_{host_};
  std::u16string name_;
  Handle event_ = 0;
  RingMapping rx_{};
  RingMapping tx_{};
};

TEST_F(EndToEnd, TwoInputStreamsFillTheRingAndClockTheOutput) {
  StartStreaming();
  Announce(0, "Stagebox A");
  Announce(1, "Stagebox B");
  StreamStatus status{};
  ASSERT_EQ(file_.Ioctl(IOCTL_READ_STREAM_STATUS, nullptr, 0, &status, sizeof(status)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(status.GroupAddress[0], kMulticastBase + 20);
  EXPECT_EQ(status.GroupAddress[1], kMulticastBase + 21);

  // Twelve slots wait: the buffer of 144 / 24 = 6 and a reserve of 6 more, so
  // the clock sends from its first step.
  ProduceTx(0, 12);
  for (std::uint32_t packet = 0; packet < kPackets; ++packet) {
    if (packet == 20) ProduceTx(12, 17);  // after an underrun: held back until twelve wait
    if (packet == 30) ProduceTx(17, 24);
    for (std::uint32_t k = 0; k < 2; ++k) {
      adapter_.Inject(RtpFrame(kMulticastBase + 20 + k, static_cast<std::uint16_t>(60000 + packet),
                               RxPayload(k, packet)));
    }
  }

  // Stream 0 starts at position 1, stream 1 one after it; both advance one per packet.
  EXPECT_EQ(__atomic_load_n(&RxHeader()->ProducedPosition, __ATOMIC_SEQ_CST), kPackets);
  for (std::uint64_t p = 2; p < kPackets; ++p) {
    const std::uint8_t* slot = RxSlot(p);
    ASSERT_EQ(slot[0], RxByte(0, static_cast<std::uint32_t>(p - 1), 0)) << p;
    ASSERT_EQ(slot[kBlock - 1], RxByte(0, static_cast<std::uint32_t>(p - 1), kBlock - 1)) << p;
    ASSERT_EQ(slot[kBlock], RxByte(1, static_cast<std::uint32_t>(p - 2), 0)) << p;
    ASSERT_EQ(slot[2 * kBlock - 1], RxByte(1, static_cast<std::uint32_t>(p - 2), kBlock - 1)) << p;
  }
  EXPECT_EQ(host_.WaitForEvent(event_, 0), STATUS_SUCCESS);

  // Twenty-four slots left as two frames each, in slot order; the consumed position follows.
  const std::vector<Frame> frames = adapter_.TakeSentFrames();
  ASSERT_EQ(frames.size(), 48u);
  EXPECT_EQ(__atomic_load_n(&TxHeader()->ConsumedPosition, __ATOMIC_SEQ_CST), 24u);
  for (std::size_t n = 0; n < frames.size(); ++n) {
    const Frame& f = frames[n];
    const std::uint32_t k = n % 2;
    const std::uint64_t position = n / 2;
    // Slots 0..11 went before the underrun, 12..23 once the reserve was back:
    // 18 packet times later (eight underrun steps, ten held back).
    const std::uint16_t sequence = static_cast<std::uint16_t>(position < 12 ? position : position + 18);
    ASSERT_EQ(f.size(), 54u + kBlock);
    EXPECT_EQ(f[0], 0x01);
    EXPECT_EQ(f[3], 0x45);
    EXPECT_EQ(f[5], k);
    EXPECT_EQ(Be32(f, 26), kInterfaceAddress);
    EXPECT_EQ(Be32(f, 30), kMulticastBase + k);
    EXPECT_EQ(Be16(f, 36), 5004);
    EXPECT_EQ(f[43], 98);
    EXPECT_EQ(Be16(f, 44), sequence) << n;
    EXPECT_EQ(Be32(f, 46), sequence * 24u) << n;
    EXPECT_EQ(Be32(f, 50), 12345u);
    EXPECT_EQ(f[54], TxByte(position, k * kBlock)) << n;
    EXPECT_EQ(f.back(), TxByte(position, k * kBlock + kBlock - 1)) << n;
  }
}

TEST_F(EndToEnd, ReopenFollowsTheNewConfiguration) {
  StartStreaming();
  ASSERT_EQ(file_.Configure(MakePacketConfig(96000, 8, 24, 480)).status, STATUS_SUCCESS);
  ASSERT_EQ(file_.Ioctl(IOCTL_CLOSE_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(host_.MappingCount(), 0u);
  ASSERT_EQ(file_.OpenBinding(name_).status, STATUS_SUCCESS);
  const RingMapping rx = file_.Map(IOCTL_MAP_RX_RING);
  const RingMapping tx = file_.Map(IOCTL_MAP_TX_RING);
  EXPECT_EQ(rx.SlotSize, 8u * 48 * 3);
  EXPECT_EQ(tx.SlotSize, 24u * 48 * 3);
  EXPECT_EQ(rx.MappedSize, 8u * 48 * 3 * 5000 + 192);
  EXPECT_TRUE(host_.IsMapped(reinterpret_cast<void*>(rx.UserAddress), rx.MappedSize));
  EXPECT_EQ(host_.MappingCount(), 2u);
  // The receive groups were cleared by the open: streams come back with their next announcement.
  StreamStatus status{};
  ASSERT_EQ(file_.Ioctl(IOCTL_READ_STREAM_STATUS, nullptr, 0, &status, sizeof(status)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(status.GroupAddress[0], 0u);
}

// A device that announces 1 ms packets at 48 kHz: a slot holds 0.5 ms, so
// its packets would never be placed. It is refused at discovery: the stream
// status shows no stream, and it holds neither a slot nor the transmit clock,
// which the next stream of the driver's packet time runs.
TEST_F(EndToEnd, AStreamOfAnotherPacketTimeIsAbsentAndLeavesTheClockToTheNext) {
  StartStreaming();
  std::string sdp = RemoteSdp(kMulticastBase + 20, "One millisecond", 48000);
  sdp.replace(sdp.find("a=ptime:0.500"), 13, "a=ptime:1");
  adapter_.Inject(SapFrame(SAP_FLAGS_ANNOUNCE, sdp));
  kplat::model::RunWorkItems();
  Announce(1, "Half a millisecond");
  StreamStatus status{};
  ASSERT_EQ(file_.Ioctl(IOCTL_READ_STREAM_STATUS, nullptr, 0, &status, sizeof(status)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(status.GroupAddress[0], 0u);
  EXPECT_EQ(status.SessionName[0][0], '\0');
  EXPECT_EQ(status.GroupAddress[1], kMulticastBase + 21);

  ProduceTx(0, 12);  // the buffer of 144 / 24 = 6 and its reserve of 6
  for (std::uint16_t q = 1; q <= 20; ++q) {
    adapter_.Inject(RtpFrame(kMulticastBase + 20, q, std::vector<std::uint8_t>(2 * kBlock, 0x33)));
    adapter_.Inject(RtpFrame(kMulticastBase + 21, q, RxPayload(1, q)));
  }
  EXPECT_EQ(__atomic_load_n(&RxHeader()->ProducedPosition, __ATOMIC_SEQ_CST), 20u);
  EXPECT_FALSE(adapter_.TakeSentFrames().empty())
      << "the stream of the driver's packet time clocks the output";
}

// A Pause while sends are in flight returns once they completed, polling once a second.
TEST_F(EndToEnd, PauseWaitsForHeldSends) {
  StartStreaming();
  Announce(0, "Stagebox A");
  adapter_.SetSendCompletion(kplat::model::Completion::Deferred);
  ProduceTx(0, 12);                                                    // buffer and reserve
  adapter_.Inject(RtpFrame(kMulticastBase + 20, 1, RxPayload(0, 0)));  // 1 slot: 2 frames in flight
  ASSERT_EQ(adapter_.SendsInFlight(), 2u);
  const std::uint64_t start = kplat::model::NowMs();
  kplat::model::At(start + 2500, [this] { adapter_.CompleteSends(); });
  ASSERT_EQ(adapter_.Pause(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(kplat::model::NowMs() - start, 3000u);
  EXPECT_EQ(file_.GetByte(IOCTL_GET_ADAPTER_PAUSED), 1);
  // Paused: frames are not processed.
  adapter_.Inject(RtpFrame(kMulticastBase + 20, 2, RxPayload(0, 1)));
  EXPECT_EQ(adapter_.SendsInFlight(), 0u);
  ASSERT_EQ(adapter_.Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(file_.GetByte(IOCTL_GET_ADAPTER_PAUSED), 0);
}

// Unbind drains the sends in flight before it closes the adapter; the file
// keeps the binding's memory until it lets go.
TEST_F(EndToEnd, UnbindWaitsForSendsInFlight) {
  StartStreaming();
  Announce(0, "Stagebox A");
  adapter_.SetSendCompletion(kplat::model::Completion::Deferred);
  ProduceTx(0, 12);  // buffer and reserve
  adapter_.Inject(RtpFrame(kMulticastBase + 20, 1, RxPayload(0, 0)));
  ASSERT_EQ(adapter_.SendsInFlight(), 2u);
  std::thread completer([this] {
    while (adapter_.IsOpen() && adapter_.SendsInFlight() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      adapter_.CompleteSends();
    }
  });
  ASSERT_EQ(adapter_.Unbind(), NDIS_STATUS_SUCCESS);
  completer.join();
  EXPECT_FALSE(adapter_.IsOpen());
  EXPECT_EQ(adapter_.SendsInFlight(), 0u);
  EXPECT_EQ(file_.Ioctl(IOCTL_CLOSE_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(kplat::model::LiveAllocations(kplat::PoolTag("Nuio")), 0u);
  EXPECT_EQ(kplat::model::LiveAllocations(kplat::PoolTag("LGxT")), 0u);
}

}  // namespace
}  // namespace wendrix::test
