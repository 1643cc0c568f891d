#pragma once
// The sending half of the remote device peer: announces its streams with SAP
// and sends the test signal as RTP, 8 channels of L24 per stream, one packet
// per stream every 0.5 ms, optionally dropping and reordering packets.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DevicePeerOptions.h"

namespace kemvo::peers {

inline constexpr std::uint32_t PEER_CHANNELS_PER_STREAM = 8;
inline constexpr std::uint32_t PEER_PAYLOAD_TYPE = 98;
inline constexpr std::uint16_t PEER_RTP_PORT = 5004;
inline constexpr std::uint32_t PEER_RX_GROUP_OFFSET = 20;
inline constexpr std::chrono::microseconds PACKET_TIME{500};
// Timestamps start close to their wrap, so a short run crosses it.
inline constexpr std::uint32_t PEER_FIRST_TIMESTAMP = 0xFFFF0000u;

class StreamSender {
 public:
  using Clock = std::chrono::steady_clock;

  struct Counts {
    std::uint64_t packetsSent = 0;
    std::uint64_t packetsDropped = 0;
    std::uint64_t packetsReordered = 0;
    std::uint64_t sapSent = 0;
  };

  explicit StreamSender(const DevicePeerOptions& options);
  ~StreamSender();
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;

  // Empty when the sockets are ready, else why not.
  const std::string& Error() const { return error; }

  // Announces, sends until stop is set or the run's packets are out, then
  // sends the SAP deletions.
  void Run(const std::atomic<bool>& stop);

  Counts Snapshot() const;

  // When the packet that carried this signal index (mod the signal's period)
  // was due to leave; nothing before the first packet.
  std::optional<Clock::time_point> SentAt(std::uint32_t signalIndex) const;

 private:
  struct Stream {
    std::uint32_t group = 0;
    std::vector<std::uint8_t> held;  // a packet kept back to follow the next one
  };

  void Announce(bool deletion);
  void SendTick(std::uint64_t packetIndex);
  bool SendTo(std::uint32_t group, std::uint16_t port, const std::vector<std::uint8_t>& packet);
  double Chance();

  DevicePeerOptions options;
  std::uint32_t samplesPerPacket;
  std::vector<Stream> streams;
  int fd = -1;
  std::string error;
  std::uint32_t random;
  std::atomic<std::uint64_t> packetsSent{0}, packetsDropped{0}, packetsReordered{0}, sapSent{0};
  std::atomic<std::int64_t> startNanoseconds{0};
  std::atomic<std::uint64_t> packetsScheduled{0};
};

}  // namespace kemvo::peers
