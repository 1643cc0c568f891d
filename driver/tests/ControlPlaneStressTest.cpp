// Injecting threads against a client that loops through the control codes,
// a second process that maps the rings and exits with its mappings live,
// status waits racing closes, and an unbind while the client still works.
// The sanitizers and the model's rules judge.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "DriverFixture.h"
#include "WendrixConstants.h"

namespace wendrix::test {
namespace {

using kplat::model::ClockMode;
using kplat::model::Completion;
using kplat::model::WorkMode;

constexpr int kInjectors = 3;
constexpr int kFramesPerInjector = 3000;

TEST(ControlPlaneStress, StreamingAgainstTheControlCodes) {
  LoadedDriver driver({.clock = ClockMode::Real, .work = WorkMode::Thread, .workerThreads = 2});
  MemoryAdapter& adapter = driver.AddAdapter();
  adapter.SetSendCompletion(Completion::Threaded);
  adapter.SetOidCompletion(Completion::Threaded);
  UserProcess host("audio host");
  DeviceFile file(host);
  const std::u16string name = adapter.DeviceName();
  ASSERT_EQ(file.OpenBinding(name).status, STATUS_SUCCESS);
  ASSERT_EQ(file.Configure(MakePacketConfig(48000, 16, 16, 96)).status, STATUS_SUCCESS);
  ASSERT_EQ(file.Ioctl(IOCTL_CLOSE_DEVICE).status, STATUS_SUCCESS);
  ASSERT_EQ(file.OpenBinding(name).status, STATUS_SUCCESS);
  ASSERT_EQ(file.SetByte(IOCTL_SET_TX_ENABLE, 1).status, STATUS_SUCCESS);
  Handle event = 0;
  ASSERT_EQ(host.CreateEvent(false, false, &event), STATUS_SUCCESS);

  std::atomic<int> injecting{kInjectors};
  std::atomic<bool> unbound{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kInjectors; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<std::uint8_t> payload(576, static_cast<std::uint8_t>(t));
      for (int n = 0; n < kFramesPerInjector; ++n) {
        const std::uint32_t k = static_cast<std::uint32_t>(n + t) % 2;
        const std::uint32_t group = kMulticastBase + RX_GROUP_OFFSET + k;
        if (n % 50 == 0) adapter.Inject(SapFrame(SAP_FLAGS_ANNOUNCE, RemoteSdp(group, "Stagebox")));
        if (n % 199 == 0) adapter.Inject(SapFrame(SAP_FLAGS_DELETE, RemoteSdp(group, "Stagebox")));
        if (n % 97 == 0) adapter.IndicateStatus(0x40010012, Frame(8, 1));
        adapter.Inject(RtpFrame(group, static_cast<std::uint16_t>(n * 3 + t), payload));
      }
      injecting.fetch_sub(1);
    });
  }

  // A second audio host shares the file, maps both rings and exits with its mappings live.
  threads.emplace_back([&] {
    UserProcess second("second host");
    Handle shared = 0;
    if (host.DuplicateHandle(file.Raw(), second, &shared) != STATUS_SUCCESS) return;
    const PacketConfig config = MakePacketConfig(48000, 16, 16, 96);
    for (int n = 0; n < 20; ++n) {
      RingMapping mapping{};
      second.DeviceIoControl(shared, IOCTL_MAP_RX_RING, nullptr, 0, &mapping, sizeof(mapping));
      second.DeviceIoControl(shared, IOCTL_MAP_TX_RING, nullptr, 0, &mapping, sizeof(mapping));
      // Requests of the same file racing the host's close and open.
      std::uint8_t byte = static_cast<std::uint8_t>(n & 1);
      second.DeviceIoControl(shared, IOCTL_SET_PACKET_CONFIG, &config, sizeof(config), nullptr, 0);
      second.DeviceIoControl(shared, IOCTL_SET_AUX_FLAG, &byte, 1, nullptr, 0);
      second.DeviceIoControl(shared, IOCTL_GET_MULTICAST_ENABLE, nullptr, 0, &byte, 1);
      second.DeviceIoControl(shared, IOCTL_SET_MULTICAST_ENABLE, &byte, 1, nullptr, 0);
      std::vector<std::uint8_t> reply(64);
      auto parked = second.DeviceIoControlAsync(shared, IOCTL_WAIT_STATUS_INDICATION, nullptr, 0,
                                                reply.data(), reply.size());
      parked->Wait();
    }
    second.Exit();
  });

  // The client loops through the codes the ASIO driver sends, also after the unbind.
  int loopsAfterUnbind = 0;
  while (injecting.load() > 0 || loopsAfterUnbind < 20) {
    if (injecting.load() == 0 && !unbound.exchange(true)) {
      ASSERT_EQ(adapter.Unbind(), NDIS_STATUS_SUCCESS);
    }
    if (unbound.load()) ++loopsAfterUnbind;
    file.Configure(MakePacketConfig(48000, 16, 16, 96));
    file.Ioctl(IOCTL_REGISTER_RX_EVENT, &event, 8, nullptr, 0);
    const RingMapping tx = file.Map(IOCTL_MAP_TX_RING);
    if (tx.Status == 0 && tx.UserAddress != 0) {
      auto* header = reinterpret_cast<RingHeader*>(tx.UserAddress);
      __atomic_store_n(&header->ProducedPosition, 8, __ATOMIC_SEQ_CST);
    }
    file.Map(IOCTL_MAP_RX_RING);
    StreamStatus status{};
    file.Ioctl(IOCTL_READ_STREAM_STATUS, nullptr, 0, &status, sizeof(status));
    std::uint8_t byte = 0;
    file.Ioctl(IOCTL_RESET_RINGS, nullptr, 0, &byte, 1);
    file.Ioctl(IOCTL_CLOSE_DEVICE);
    file.OpenBinding(name);
    file.SetByte(IOCTL_SET_TX_ENABLE, 1);
  }
  for (std::thread& thread : threads) thread.join();
  file.Close();
  EXPECT_EQ(host.MappingCount(), 0u);
}

}  // namespace
}  // namespace wendrix::test
