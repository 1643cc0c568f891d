#pragma once
// The command line of kemvo-device-peer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kemvo::peers {

struct DevicePeerOptions {
  std::uint32_t address = 0;                 // local interface address, host order
  std::uint32_t multicastBase = 0xEF450100;  // 239.69.1.0
  std::uint32_t streams = 2;                 // sent to base + 20 + k
  std::uint32_t receive = 0;                 // output groups base + k received
  std::uint32_t sampleRate = 48000;
  double seconds = 10;  // 0: until SIGINT or SIGTERM
  double dropPercent = 0;
  double reorderPercent = 0;
  std::uint32_t seed = 1;
  // Of stream 0 (stream k adds k) and of the first packet: a restarted device picks new ones.
  std::uint32_t ssrc = 0x4B454D56;
  std::uint32_t firstSequence = 65500;  // close to the wrap, so a short run crosses it
  double sapIntervalSeconds = 1;
  std::string name = "kemvo-device-peer";
  std::string wavPath;
  bool progress = false;
};

inline constexpr const char* DEVICE_PEER_USAGE =
    "usage: kemvo-device-peer --address A [--mcast-base B] [--streams N] [--receive M]\n"
    "         [--rate 48000|96000] [--seconds S] [--drop PERCENT] [--reorder PERCENT] [--seed N]\n"
    "         [--sap-interval S] [--name TEXT] [--wav PATH] [--ssrc N] [--first-sequence N] [--progress]\n";

// Nothing, with the reason in error, when the arguments do not make a run.
std::optional<DevicePeerOptions> ParseDevicePeerOptions(const std::vector<std::string>& arguments,
                                                        std::string* error);

}  // namespace kemvo::peers
