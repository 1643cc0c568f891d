/*
 * Builds a veth link with its device end in a separate namespace, stores the driver settings, then
 * starts and stops the measured processes over it. The constructor must succeed (empty Error())
 * before StartChain or StartDevicePeer is useful, since both rely on the namespace, log folder and
 * settings it leaves. Peers can run with or without the chain, and Field pulls numbers out of
 * their printed output.
 */
#include "ChainRig.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "DeviceSocketWire.h"
#include "platform/SettingsStore.h"
#include "platform/StandInPaths.h"

namespace kemvo::bench {

namespace {

using namespace std::chrono_literals;

// SAMPLE_RATE and MCAST_BASE also go to the device peer's command line in StartDevicePeer, so both
// ends agree as long as they share these constants.
void StoreConfiguration() {
  const auto key = platform::SettingsKey::Create(platform::SettingsRoot::CurrentUser,
                                                 "Software\\Tavrel Audio\\Kemvo ASIO Driver");
  if (!key) return;
  key->SetDword("SampleRate", SAMPLE_RATE);
  key->SetDword("BufferSize", BUFFER_FRAMES);
  key->SetDword("InputChannels", CHANNELS);
  key->SetDword("OutputChannels", CHANNELS);
  key->SetDword("TxEnable", 1);
  key->SetString("InterfaceIP", HOST_ADDRESS);
  key->SetString("McastBase", MCAST_BASE);
}

}  // namespace

std::string ProgramsFolder() { return KEMVO_PROGRAMS_DIR; }

ChainRig::ChainRig() {
  // The static keeps the first attempt's result, so a later rig in the same process reuses it
  // instead of entering a second network.
  static const auto refused = kemvo::testing::EnterPrivateNetwork();
  if (refused) {
    error = "network namespaces are refused: " + *refused;
    return;
  }
  // mkdtemp overwrites the XXXXXX in place, so this must be a writable array and not a pointer to
  // a literal.
  char pattern[] = "/tmp/kemvo-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error = "no folder for the logs";
    return;
  }
  folder = pattern;
  root = std::make_unique<platform::testing::ScopedTestRoot>();
  link = std::make_unique<kemvo::testing::VethPair>("bencha", DEVICE_ADDRESS, HOST_INTERFACE, HOST_ADDRESS);
  // The device's end goes to a namespace of its own: plain sockets on the
  // host's end (GStreamer, the bare echo) drop frames whose source address is local.
  deviceNamespace = "kemvo-bench-" + std::to_string(::getpid());
  const std::string inside = "ip -n " + deviceNamespace + " ";
  if (!link->Ok() || !kemvo::testing::Shell("ip netns add " + deviceNamespace) ||
      !kemvo::testing::Shell("ip link set " + link->Name() + " netns " + deviceNamespace + " && " + inside +
                             "addr add " + DEVICE_ADDRESS + "/24 dev " + link->Name() + " && " + inside +
                             "link set " + link->Name() + " up && " + inside + "link set lo up")) {
    error = "no link to the device's namespace";
  }
  StoreConfiguration();
}

// Processes stop first, while their link, settings and log folder still exist. Names left empty by
// an early return in the constructor skip their cleanup.
ChainRig::~ChainRig() {
  StopChain();
  link.reset();
  if (!deviceNamespace.empty()) kemvo::testing::Shell("ip netns del " + deviceNamespace);
  root.reset();
  if (!folder.empty()) std::filesystem::remove_all(folder);
}

bool ChainRig::StartChain() {
  host = std::make_unique<MeasuredProcess>(
      std::vector<std::string>{ProgramsFolder() + "/wendrix-host", "--interface", HOST_INTERFACE},
      File("wendrix-host.log"));
  const std::string socket = platform::DeviceFolder() + "/" + platform::posix::wire::DEVICE_SOCKET_NAME;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The socket's appearance in the device folder is the sign that wendrix-host is up. The check
  // after the loop tells success from the 20 s deadline.
  while (::access(socket.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  if (::access(socket.c_str(), F_OK) != 0) {
    error = "wendrix-host did not start: " + host->Output();
    return false;
  }
  asioHost = std::make_unique<MeasuredProcess>(
      std::vector<std::string>{ProgramsFolder() + "/kemvo-asio-host", "--switches", "100000000",
                               "--timeout-ms", "600000"},
      File("asio-host.log"));
  // Gives the ASIO host half a second in which a failed start shows as an ended process.
  std::this_thread::sleep_for(500ms);
  if (!asioHost->Running()) {
    error = "the ASIO test host ended: " + asioHost->Output();
    return false;
  }
  return true;
}

// The client goes before the host it uses. Calling this twice, or after a failed StartChain, is
// fine because empty pointers are skipped.
void ChainRig::StopChain() {
  asioHost.reset();
  if (host) host->Stop(10s);
  host.reset();
}

std::unique_ptr<MeasuredProcess> ChainRig::StartDevicePeer(double seconds, const std::string& logName) {
  const std::string streams = std::to_string(STREAMS);
  return std::make_unique<MeasuredProcess>(
      std::vector<std::string>{
          "ip", "netns", "exec", deviceNamespace, ProgramsFolder() + "/kemvo-device-peer", "--address",
          DEVICE_ADDRESS, "--mcast-base", MCAST_BASE, "--streams", streams, "--receive", streams, "--rate",
          std::to_string(SAMPLE_RATE), "--seconds", std::to_string(seconds), "--sap-interval", "0.5"},
      File(logName));
}

std::optional<std::uint64_t> Field(const std::string& output, const std::string& prefix,
                                   const std::string& key) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(prefix)) continue;
    // The leading space stops "count" from matching inside a longer key, and the 2 added below
    // skips that space and the "=". For "latency: count=20 p50_us=412.7", key "p50_us" yields 412,
    // as strtoull stops at the point.
    const auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(line.c_str() + at + key.size() + 2, nullptr, 10);
  }
  return std::nullopt;
}

}  // namespace kemvo::bench
