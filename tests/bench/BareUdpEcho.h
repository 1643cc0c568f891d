#pragma once
// The baseline of the chain's round trip: RTP packets of input group
// base + 20 + k sent back unchanged to output group base + k, by one thread
// blocked in poll, with none of the chain's work between.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace kemvo::bench {

class BareUdpEcho {
 public:
  // Groups are joined on the interface that has localAddress; addresses are dotted text.
  BareUdpEcho(const std::string& localAddress, const std::string& multicastBase, std::uint32_t streams);
  ~BareUdpEcho();
  BareUdpEcho(const BareUdpEcho&) = delete;
  BareUdpEcho& operator=(const BareUdpEcho&) = delete;

  const std::string& Error() const { return error; }

 private:
  void Run();

  std::string error;
  std::uint32_t base = 0;
  std::vector<int> receivers;
  int sender = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
};

}  // namespace kemvo::bench
