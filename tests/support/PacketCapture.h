#pragma once
// Captures the UDP frames that arrive on chosen interfaces of the private
// network, with the kernel's receive time, and writes them as a pcap file for
// outside dissectors.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kemvo::testing {

struct CapturedFrame {
  std::string interfaceName;
  std::chrono::system_clock::time_point at;  // when the kernel took the frame in
  std::vector<std::uint8_t> bytes;           // the Ethernet frame

  // Parts of an IPv4 UDP frame (no VLAN tag), as captured.
  std::string SourceAddress() const;
  std::string DestinationAddress() const;
  int Ttl() const;
  int DestinationPort() const;
  std::vector<std::uint8_t> UdpPayload() const;
};

class PacketCapture {
 public:
  // Captures the incoming IPv4 UDP frames to destinationPort on each named interface.
  PacketCapture(const std::vector<std::string>& interfaceNames, int destinationPort);
  ~PacketCapture();
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  bool Ok() const { return ok; }

  // The frames captured so far, in the order the kernel took them in.
  std::vector<CapturedFrame> Frames() const;
  // Waits until done(frames) holds; false when it does not within the time.
  bool WaitFor(const std::function<bool(const std::vector<CapturedFrame>&)>& done,
               std::chrono::milliseconds timeout);

  // A classic pcap file (Ethernet link type) of frames.
  static bool WritePcap(const std::string& path, const std::vector<CapturedFrame>& frames);

 private:
  void Run();

  struct Tap {
    std::string name;
    int fd;
  };
  std::vector<Tap> taps;
  int destinationPort;
  bool ok = false;
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::vector<CapturedFrame> frames;
  std::thread reader;
};

}  // namespace kemvo::testing
