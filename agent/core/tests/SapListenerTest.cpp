/*
 * Runs the manager's SAP listener against real datagrams sent from the far ends of two veth pairs,
 * and judges it by the stream states and by counted log lines. The fixture points the manager at
 * the first interface and starts it; a test then calls Own, so that there are input groups whose
 * status can change, and sends from a FakeDevice. Changing InterfaceIP makes the manager replace
 * the listening socket, and each receive aborted by that leaves one "SAP Receive Error" line, so
 * the number of those lines tells how many receives were armed. A derived fixture stops a receive
 * completion midway to put a socket change inside it.
 */
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FakeDevice.h"
#include "ManagerFixture.h"
#include "SapPackets.h"

namespace {

using kemvo::testing::FakeDevice;
using kemvo::testing::VethPair;
using namespace std::chrono_literals;

const char* const FIRST_IF = "10.83.0.1";
const char* const FIRST_PEER = "10.83.0.2";
const char* const SECOND_IF = "10.84.0.1";
const char* const SECOND_PEER = "10.84.0.2";

// A remote device's announcement of group, padded with attribute lines to `size` bytes.
std::string Announcement(const std::string& group, std::size_t size) {
  std::string datagram("\x20\x00\x12\x34\x0A\x53\x00\x02", 8);
  datagram += "v=0\r\no=remote 1 1 IN IP4 10.83.0.2\r\ns=Remote\r\nc=IN IP4 " + group + "/32\r\nt=0 0\r\n";
  while (datagram.size() + 8 <= size) datagram += "a=x:yz\r\n";
  // The loop adds whole lines of 8 bytes, so 0 to 7 bytes remain here. size must be no smaller
  // than the text before the padding, or the unsigned subtraction wraps round.
  datagram.append(size - datagram.size(), 'a');
  return datagram;
}

class SapListener : public ManagerFixture {
 protected:
  void AdjustOptions(NetworkManager::Options& o) override { o.sap = {}; }

  void SetUp() override {
    ManagerFixture::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop by itself.
    if (IsSkipped()) return;
    first = std::make_unique<VethPair>("kvlsn0", FIRST_IF, "kvlsnp0", FIRST_PEER);
    second = std::make_unique<VethPair>("kvlsn1", SECOND_IF, "kvlsnp1", SECOND_PEER);
    ASSERT_TRUE(first->Ok() && second->Ok()) << "could not create the veth pairs";
    // The address is set before Start, so the first join is already on this interface. Waiting for
    // its log line keeps a test from sending a datagram before the group is joined, when it would
    // be lost.
    SetConfig([](AppConfig& cfg) { SetTextField(cfg.InterfaceIP, FIRST_IF); });
    manager->Start();
    ASSERT_TRUE(WaitForLog("SAP Listener: Joined 239.255.255.255 on 10.83.0.1", 1));
  }

  void TearDown() override {
    // The base teardown comes first, while both interfaces still exist.
    ManagerFixture::TearDown();
    first.reset();
    second.reset();
  }

  void Own(int channels) {
    SetConfig([&](AppConfig& cfg) {
      SetTextField(cfg.NetRole, "owned");
      SetTextField(cfg.Owner, "10.9.9.9");
      SetTextField(cfg.McastBase, "239.69.1.0");
      cfg.InputChannels = channels;
      cfg.OutputChannels = channels;
    });
  }

  int StatusOf(const std::string& group) {
    for (const auto& state : manager->GetInputStreamStates()) {
      if (state.address == group) return state.status;
    }
    // Stands for a group that is not in the list, so a wait for a real status on such a group runs
    // to its timeout.
    return -1;
  }

  bool WaitForStatus(const std::string& group, int status, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (StatusOf(group) != status && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    // Reads the status once more, so a timeout gives false and a change during the last sleep
    // still counts.
    return StatusOf(group) == status;
  }

  bool WaitForLog(const std::string& line, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (Count(LogText(), line) < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    // The loop ends at count or more, but only exactly count passes: a surplus line fails the
    // wait.
    return Count(LogText(), line) == count;
  }

  std::unique_ptr<VethPair> first, second;
};

TEST_F(SapListener, AnAnnouncementOfAJoinedGroupMarksItAndPacketsCompleteIt) {
  Own(16);
  ASSERT_EQ(StatusOf("239.69.1.20"), STREAM_STATUS_INACTIVE);
  FakeDevice device(FIRST_PEER);
  ASSERT_TRUE(device.Ok());
  ASSERT_TRUE(device.SendSap("239.69.1.99"));  // not joined: changes nothing
  ASSERT_TRUE(device.SendSap("239.69.1.20"));
  ASSERT_TRUE(WaitForStatus("239.69.1.20", STREAM_STATUS_SAP_ONLY));
  const auto states = manager->GetInputStreamStates();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1].address, "239.69.1.21");
  EXPECT_EQ(states[1].status, STREAM_STATUS_INACTIVE);

  // The group monitor reads one datagram a second.
  for (int attempt = 0; attempt < 5 && StatusOf("239.69.1.20") != STREAM_STATUS_ACTIVE; ++attempt) {
    ASSERT_TRUE(device.SendRtp("239.69.1.20"));
    // The wait is longer than the monitor's one-second interval, so each packet gets a read before
    // the next is sent. The result is dropped because the loop condition reads the status again.
    WaitForStatus("239.69.1.20", STREAM_STATUS_ACTIVE, 1500ms);
  }
  EXPECT_EQ(StatusOf("239.69.1.20"), STREAM_STATUS_ACTIVE);
}

TEST_F(SapListener, ADatagramLongerThanTheBufferIsSkippedSilently) {
  Own(24);
  FakeDevice device(FIRST_PEER);
  ASSERT_TRUE(device.Ok());
  // The c= line sits in the first bytes, so a truncated read would find it.
  ASSERT_TRUE(device.SendSapDatagram(Announcement("239.69.1.20", 3000)));
  // One byte over the buffer is the shortest datagram to be skipped, and the next one, of exactly
  // the buffer's size, the longest to be read. That one goes last: once .22 is marked, the two
  // before it have been dealt with and their INACTIVE status is final.
  ASSERT_TRUE(device.SendSapDatagram(Announcement("239.69.1.21", SAP_RECEIVE_BUFFER_BYTES + 1)));
  ASSERT_TRUE(device.SendSapDatagram(Announcement("239.69.1.22", SAP_RECEIVE_BUFFER_BYTES)));
  ASSERT_TRUE(WaitForStatus("239.69.1.22", STREAM_STATUS_SAP_ONLY))
      << "the listener goes on after a long one";
  EXPECT_EQ(StatusOf("239.69.1.20"), STREAM_STATUS_INACTIVE);
  EXPECT_EQ(StatusOf("239.69.1.21"), STREAM_STATUS_INACTIVE);
  EXPECT_EQ(Count(LogText(), "SAP Receive Error"), 0u);
}

TEST_F(SapListener, ARestartOnAnInterfaceChangeLeavesOneReceiveOnTheNewSocket) {
  Own(16);
  const struct {
    const char* interface;
    const char* peer;
    const char* group;
    // The second step expects 2 because SetUp already joined once on the first interface.
    std::size_t joinsLogged;  // on this interface, start-up included
  } steps[] = {{SECOND_IF, SECOND_PEER, "239.69.1.20", 1}, {FIRST_IF, FIRST_PEER, "239.69.1.21", 2}};
  std::size_t restarts = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.interface);
    SetConfig([&](AppConfig& cfg) { SetTextField(cfg.InterfaceIP, step.interface); });
    ++restarts;
    // This count and the next are read without waiting, so the restart must have been logged by
    // the time SetConfig returns.
    EXPECT_EQ(Count(LogText(), "Restarting SAP Listener on new interface..."), restarts);
    EXPECT_EQ(Count(LogText(), std::string("SAP Listener: Joined 239.255.255.255 on ") + step.interface),
              step.joinsLogged);
    // Each replaced socket ends its one receive; one more would show a second receive armed on its successor.
    EXPECT_TRUE(WaitForLog("SAP Receive Error: Operation canceled", restarts));
    // WaitForLog returns as soon as the expected line is there; the pause gives a surplus one time
    // to show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Count(LogText(), "SAP Receive Error"), restarts);

    FakeDevice device(step.peer);
    ASSERT_TRUE(device.Ok());
    ASSERT_TRUE(device.SendSap(step.group));
    EXPECT_TRUE(WaitForStatus(step.group, STREAM_STATUS_SAP_ONLY));
  }
}

// A listener whose I/O thread the test can hold inside a receive completion: the
// stamp of an announcement reads the stream-status clock there.
class SapListenerHeld : public SapListener {
 protected:
  void AdjustOptions(NetworkManager::Options& o) override {
    SapListener::AdjustOptions(o);
    // The capture copies the earlier clock before the assignment replaces it, so the wrapper does
    // not call itself. While the gate is armed, the first call from a thread other than the test's
    // blocks until Release.
    o.clock = [this, clock = o.clock] {
      std::unique_lock lock(gateMutex);
      if (gateArmed && std::this_thread::get_id() != testThread) {
        // Disarming at once makes the gate hold a single call; later ones pass straight through.
        gateArmed = false;
        held = true;
        // One condition variable serves both directions: this wakes WaitHeld, and Release wakes
        // the wait below.
        gateChanged.notify_all();
        gateChanged.wait(lock, [this] { return !held; });
      }
      return clock();
    };
  }

  void ArmGate() {
    std::lock_guard lock(gateMutex);
    gateArmed = true;
  }
  bool WaitHeld() {
    std::unique_lock lock(gateMutex);
    return gateChanged.wait_for(lock, 5s, [this] { return held; });
  }
  void Release() {
    std::lock_guard lock(gateMutex);
    held = false;
    gateChanged.notify_all();
  }

  const std::thread::id testThread = std::this_thread::get_id();
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  bool gateArmed = false;
  bool held = false;
};

TEST_F(SapListenerHeld, ACompletionThatOutlivesItsSocketDoesNotArmTheNextOne) {
  Own(16);
  FakeDevice device(FIRST_PEER);
  ASSERT_TRUE(device.Ok());
  ArmGate();
  ASSERT_TRUE(device.SendSap("239.69.1.20"));
  ASSERT_TRUE(WaitHeld()) << "the announcement did not reach the listener";

  // While that completion is held, the interface changes and a new socket takes over.
  std::thread releaser([this] {
    // The held completion goes on only after the new socket has joined, which is the order under
    // test. If the line never comes, the wait times out and Release still runs, so the test cannot
    // hang here.
    WaitForLog("SAP Listener: Joined 239.255.255.255 on 10.84.0.1", 1);
    std::this_thread::sleep_for(100ms);
    Release();
  });
  SetConfig([](AppConfig& cfg) { SetTextField(cfg.InterfaceIP, SECOND_IF); });
  releaser.join();
  // The old socket had no receive left to abort, and its completion armed nothing.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Count(LogText(), "SAP Receive Error"), 0u);

  // Changing back counts the receives on the second socket: had the held completion armed one
  // there too, two aborts would be logged.
  SetConfig([](AppConfig& cfg) { SetTextField(cfg.InterfaceIP, FIRST_IF); });
  EXPECT_TRUE(WaitForLog("SAP Receive Error: Operation canceled", 1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Count(LogText(), "SAP Receive Error"), 1u)
      << "one receive was outstanding on the replaced socket";
  // The device sits on the first interface's peer, so it is heard again after the change back. It
  // announces .21 because .20 may already carry a mark.
  ASSERT_TRUE(device.SendSap("239.69.1.21"));
  EXPECT_TRUE(WaitForStatus("239.69.1.21", STREAM_STATUS_SAP_ONLY));
}

class SapListenerWithoutInterface : public ManagerFixture {
 protected:
  void AdjustOptions(NetworkManager::Options& o) override { o.sap = {}; }
};

TEST_F(SapListenerWithoutInterface, JoinsOnTheDefaultInterfaceWhenNoAddressIsFound) {
  manager->Start();
  const std::string log = LogText();
  // Whether the join succeeds depends on the host's network, so either line will do, but together
  // they must appear exactly once.
  EXPECT_TRUE(Count(log, "SAP Listener: Joined 239.255.255.255 on 0.0.0.0") +
                  Count(log, "SAP Listener: IGMP Join failed on 0.0.0.0") ==
              1u)
      << log;
}

}  // namespace
