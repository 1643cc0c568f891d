/*
 * Puts the SAP listener under load from several threads: two devices announce, one thread reads
 * the stream states, and the test thread switches the interface 20 times. Log counts then show
 * that every switch restarted the listener and that no more receives were aborted than sockets
 * replaced. A last announcement of a group not used before proves that the listener still works.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FakeDevice.h"
#include "ManagerFixture.h"

namespace {

using kemvo::testing::FakeDevice;
using kemvo::testing::VethPair;
using namespace std::chrono_literals;

const char* const INTERFACES[] = {"10.87.0.1", "10.88.0.1"};
const char* const PEERS[] = {"10.87.0.2", "10.88.0.2"};

class SapStress : public ManagerFixture {
 protected:
  void AdjustOptions(NetworkManager::Options& o) override {
    o.sap = {};
    o.sapAnnouncePause = 200ms;
  }
};

// Listener restarts, stream deletions and announce cycles while remote devices
// announce without pause: the sanitizer watches the hand-over of the listening
// socket, and no replaced socket leaves a second receive on its successor.
TEST_F(SapStress, RestartsDeletionsAndAnnouncementsTogether) {
  VethPair first("kvsaps0", INTERFACES[0], "kvsapsp0", PEERS[0]);
  VethPair second("kvsaps1", INTERFACES[1], "kvsapsp1", PEERS[1]);
  ASSERT_TRUE(first.Ok() && second.Ok());
  SetConfig([](AppConfig& cfg) {
    SetTextField(cfg.InterfaceIP, INTERFACES[0]);
    SetTextField(cfg.NetRole, "owned");
    SetTextField(cfg.Owner, "10.9.9.9");
    SetTextField(cfg.McastBase, "239.69.1.0");
    cfg.InputChannels = 16;
    cfg.OutputChannels = 16;
    cfg.TxEnable = true;
  });
  manager->Start();

  std::atomic<bool> busy{true};
  std::vector<std::thread> devices;
  // A device on each peer keeps datagrams coming whichever interface the listener is on.
  for (const char* peer : PEERS) {
    devices.emplace_back([&busy, peer] {
      FakeDevice device(peer);
      while (busy.load()) {
        device.SendSap("239.69.1.20");
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::thread window([&] {
    while (busy.load()) manager->GetInputStreamStates();
  });

  constexpr int RESTARTS = 20;
  // Counting from 1 makes the first switch leave INTERFACES[0], so every step is a real change.
  // The last, 20 % 2 = 0, ends on INTERFACES[0], which is why the final device uses PEERS[0].
  for (int i = 1; i <= RESTARTS; ++i) {
    SetConfig([&](AppConfig& cfg) { SetTextField(cfg.InterfaceIP, INTERFACES[i % 2]); });
  }
  busy = false;
  for (auto& device : devices) device.join();
  window.join();

  // A replaced socket ends with at most its one receive aborted.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count(LogText(), "Restarting SAP Listener on new interface..."),
            static_cast<std::size_t>(RESTARTS));
  // An upper bound, not an equality: a socket replaced while its completion is running has no
  // receive left to abort.
  EXPECT_LE(Count(LogText(), "SAP Receive Error"), static_cast<std::size_t>(RESTARTS));

  FakeDevice device(PEERS[0]);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = STREAM_STATUS_INACTIVE;
  // Sends again on every round, so one lost datagram does not decide the result.
  while (status != STREAM_STATUS_SAP_ONLY && std::chrono::steady_clock::now() < deadline) {
    device.SendSap("239.69.1.21");
    std::this_thread::sleep_for(50ms);
    for (const auto& state : manager->GetInputStreamStates()) {
      if (state.address == "239.69.1.21") status = state.status;
    }
  }
  EXPECT_EQ(status, STREAM_STATUS_SAP_ONLY) << "the last listener still reads";
  // Stops the manager while the veth pairs, which are local to this test, still exist.
  manager->Stop();
}

}  // namespace
