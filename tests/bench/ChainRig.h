#pragma once
// The chain under measurement, as the end-to-end road runs it: a veth link in
// a private network, the host's end there and the remote device peer's end
// in a namespace of its own;
// wendrix-host on the host's end with the configuration an owner's multicast
// base leaves behind, and the ASIO test host streaming through KemvoASIO with
// its inputs looped to its outputs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MeasuredProcess.h"
#include "PrivateNetwork.h"
#include "ScopedTestRoot.h"

namespace kemvo::bench {

inline constexpr const char* DEVICE_ADDRESS = "10.79.0.1";
inline constexpr const char* HOST_ADDRESS = "10.79.0.2";
inline constexpr const char* HOST_INTERFACE = "benchb";
inline constexpr const char* MCAST_BASE = "239.69.1.0";
inline constexpr std::uint32_t SAMPLE_RATE = 96000;
inline constexpr std::uint32_t CHANNELS = 64;
inline constexpr std::uint32_t STREAMS = CHANNELS / 8;
inline constexpr std::uint32_t BUFFER_FRAMES = 96;

// Folder of the programs of this build.
std::string ProgramsFolder();

class ChainRig {
 public:
  // Enters the private network (once per process) and makes the link; Error() tells what failed.
  ChainRig();
  ~ChainRig();

  const std::string& Error() const { return error; }
  std::string File(const std::string& name) const { return folder + "/" + name; }

  // wendrix-host and the ASIO test host; false (and Error()) when either did not come up.
  bool StartChain();
  void StopChain();
  MeasuredProcess* Host() { return host.get(); }
  MeasuredProcess* AsioHost() { return asioHost.get(); }

  // The device peer sending the test signal for the given time and receiving the outputs back.
  std::unique_ptr<MeasuredProcess> StartDevicePeer(double seconds, const std::string& logName);

 private:
  std::string error;
  std::string folder;
  std::string deviceNamespace;
  std::unique_ptr<platform::testing::ScopedTestRoot> root;
  std::unique_ptr<kemvo::testing::VethPair> link;
  std::unique_ptr<MeasuredProcess> host, asioHost;
};

// The key=value fields of the first line of output that starts with prefix.
std::optional<std::uint64_t> Field(const std::string& output, const std::string& prefix,
                                   const std::string& key);

}  // namespace kemvo::bench
