/*
 * Sets up a private network link with a test root and runs the programs of the audio road on it,
 * each with its own log. A test stores the configuration, starts the programs it needs and then
 * follows them by polling their output. Every start goes through Start, which picks a log name and
 * records it, and Report joins those logs for failure messages. The fixture itself keeps only
 * wendrix-host and the agent; the other programs belong to the test that started them.
 */
#include "RoadHarness.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "DeviceSocketWire.h"
#include "platform/SettingsStore.h"
#include "platform/StandInPaths.h"

namespace kemvo::e2e {

using namespace std::chrono_literals;

namespace {

constexpr auto STOP_WAIT = 10s;

// A listening TCP socket on port in this network, from /proc/net/tcp.
bool Listening(unsigned port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line holds the column headings.
  std::getline(table, line);
  char wanted[8];
  // The table prints ports as four upper-case hex digits, so 9610 is looked for as ":258A".
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // 0A is the listening state. Only the end of the local address is compared, so a socket bound
    // to any address counts.
    if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
  }
  return false;
}

// Leaves the pointer null, so stopping twice, or stopping what never started, does nothing.
// TearDown relies on this after StopWendrixHost or a SetUp that ended early.
void Stop(std::unique_ptr<RunningProgram>& program) {
  if (!program) return;
  program->Signal(SIGTERM);
  program->Wait(STOP_WAIT);
  program.reset();
}

}  // namespace

void RoadFixture::SetUp() {
  KEMVO_REQUIRE_PRIVATE_NETWORK();
  root = std::make_unique<platform::testing::ScopedTestRoot>();
  link = std::make_unique<kemvo::testing::VethPair>("roada", DEVICE_ADDRESS, HOST_INTERFACE, HOST_ADDRESS);
  ASSERT_TRUE(link->Ok()) << "veth pair";
}

// The programs end first, while the link and the root they use still exist.
void RoadFixture::TearDown() {
  Stop(agent);
  Stop(wendrixHost);
  EndProgramsUnderThisRoot();
  link.reset();
  root.reset();
}

void RoadFixture::StoreConfiguration(const RoadCase& c, std::uint32_t bufferSize) {
  const auto key = platform::SettingsKey::Create(platform::SettingsRoot::CurrentUser,
                                                 "Software\\Tavrel Audio\\Kemvo ASIO Driver");
  ASSERT_TRUE(key.has_value());
  key->SetDword("SampleRate", c.sampleRate);
  key->SetDword("BufferSize", bufferSize);
  key->SetDword("InputChannels", c.channels);
  key->SetDword("OutputChannels", c.channels);
  key->SetDword("TxEnable", 1);
  key->SetString("InterfaceIP", HOST_ADDRESS);
  key->SetString("McastBase", MCAST_BASE);
}

void RoadFixture::StartWendrixHost() {
  wendrixHost = Start({ProgramsFolder() + "/wendrix-host", "--interface", HOST_INTERFACE}, "wendrix-host");
  const std::string socket = platform::DeviceFolder() + "/" + platform::posix::wire::DEVICE_SOCKET_NAME;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The socket file is the sign that the host is ready; the loop gives up after 20 s.
  while (::access(socket.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Looks once more after the loop, which may have ended by the deadline, and shows the host's own
  // output on failure.
  ASSERT_EQ(::access(socket.c_str(), F_OK), 0) << wendrixHost->Output();
}

void RoadFixture::StopWendrixHost() {
  Stop(wendrixHost);
  // A socket file left over would satisfy the wait in StartWendrixHost at once, before a restarted
  // host is ready. It is removed only after the host has ended.
  const std::string socket = platform::DeviceFolder() + "/" + platform::posix::wire::DEVICE_SOCKET_NAME;
  ::unlink(socket.c_str());
}

void RoadFixture::StartAgent() {
  agent = Start({ProgramsFolder() + "/kemvo-agent"}, "agent");
  // A started process is not yet a listening one, so managers would be refused without this wait.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!Listening(9610) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(Listening(9610)) << agent->Output();
}

std::unique_ptr<RunningProgram> RoadFixture::StartAsioHost(std::uint32_t switches,
                                                           std::chrono::seconds timeout,
                                                           const std::string& logName,
                                                           const std::vector<std::string>& extra) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  std::vector<std::string> argv{ProgramsFolder() + "/kemvo-asio-host", "--switches", std::to_string(switches),
                                "--timeout-ms", std::to_string(ms)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Start(argv, logName);
}

std::unique_ptr<RunningProgram> RoadFixture::StartDevicePeer(const RoadCase& c, double seconds,
                                                             const std::vector<std::string>& extra) {
  // A stream carries 8 channels, so 64 channels make 8 streams, sent and received alike. The
  // division drops a remainder, so channel counts should be multiples of 8.
  const std::string streams = std::to_string(c.channels / 8);
  std::vector<std::string> argv{ProgramsFolder() + "/kemvo-device-peer",
                                "--address",
                                DEVICE_ADDRESS,
                                "--mcast-base",
                                MCAST_BASE,
                                "--streams",
                                streams,
                                "--receive",
                                streams,
                                "--rate",
                                std::to_string(c.sampleRate),
                                "--seconds",
                                std::to_string(seconds),
                                "--sap-interval",
                                "0.5",
                                "--progress"};
  // The extras come last, so an option given again, such as "--sap-interval" with 300, stands
  // after the 0.5 set above.
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Start(argv, "device");
}

std::unique_ptr<RunningProgram> RoadFixture::StartManager(const std::vector<std::string>& steps,
                                                          const std::string& logName) {
  std::vector<std::string> argv{ProgramsFolder() + "/kemvo-manager-peer", "--agent", HOST_ADDRESS, "--bind",
                                DEVICE_ADDRESS};
  // The steps follow the fixed options in the order given.
  argv.insert(argv.end(), steps.begin(), steps.end());
  return Start(argv, logName);
}

bool RoadFixture::WaitForOutput(const RunningProgram& program, const std::string& text, int count,
                                std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole output is counted anew each time, so text printed before the call counts too, and
  // more than count occurrences also end the wait.
  while (Count(program.Output(), text) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool RoadFixture::WaitForReceivedSamples(const RunningProgram& device, long long samples,
                                         std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Strictly more than samples: to see that audio still flows, pass the count read just before.
  while (ReceivedSamples(device) <= samples) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

long long RoadFixture::ReceivedSamples(const RunningProgram& device) {
  // Depends on the progress lines that StartDevicePeer asks for with "--progress".
  return LastFields(device.Output(), "progress: ")["samples"];
}

void RoadFixture::ExpectNoWrongSample(RunningProgram& device, bool noRepeats) {
  device.Signal(SIGINT);
  // The totals are read only after the peer has ended with status 0, when its output is complete.
  ASSERT_EQ(device.Wait(std::chrono::seconds(30)), 0) << Report();
  auto received = Fields(device.Output(), "received: ");
  // Without this check a peer that received nothing would pass, having no errors either.
  EXPECT_GT(received["samples"], 0) << Report();
  EXPECT_EQ(received["errors"], 0) << Report();
  EXPECT_EQ(received["bad"], 0) << Report();
  if (noRepeats) {
    EXPECT_EQ(received["repeats"], 0) << Report();
  }
}

std::string RoadFixture::Report() const {
  std::string report;
  // Goes in the order the programs were started. A log that cannot be opened gives an empty
  // section under its name.
  for (const std::string& name : logNames) {
    std::ifstream in(folder.File(name + ".log"));
    std::stringstream text;
    text << in.rdbuf();
    report += "--- " + name + "\n" + text.str() + "\n";
  }
  return report;
}

std::unique_ptr<RunningProgram> RoadFixture::Start(const std::vector<std::string>& argv,
                                                   const std::string& logName) {
  // A program started again keeps the log of its earlier run.
  std::string name = logName;
  // A second "agent" becomes "agent-2" and a third "agent-3", each tried against the names already
  // taken.
  for (int again = 2; std::find(logNames.begin(), logNames.end(), name) != logNames.end(); ++again) {
    name = logName + "-" + std::to_string(again);
  }
  // Recorded before the program is started, so Report covers this log from then on.
  logNames.push_back(name);
  return std::make_unique<RunningProgram>(argv, folder.File(name + ".log"));
}

int Count(const std::string& output, const std::string& text) {
  int count = 0;
  // Continues after the end of each match, so overlapping ones count once: "aa" occurs twice in
  // "aaaa". The text must not be empty, or the search would never move on.
  for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size()))
    ++count;
  return count;
}

}  // namespace kemvo::e2e
