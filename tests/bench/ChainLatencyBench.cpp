// Round trip from the device peer's send to the looped packet's return, p50
// and p99, through the whole chain at 64 x 64 channels and 96 kHz
// (wendrix-host and the ASIO test host looping inputs to outputs), beside the
// same peer looped through a bare UDP echo (input group base + 20 + k to
// output group base + k) in the same run. Reported: both, and what the chain
// adds beyond the echo, one ASIO buffer and the send ring's reserve of one more
// (the output latency the driver reports; goal: at most one packet time,
// 500 us, at p99). Needs network namespaces (run as root).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BareUdpEcho.h"
#include "ChainRig.h"
#include "WendrixConstants.h"
#include "WholeRuns.h"

namespace {

using namespace std::chrono_literals;
using kemvo::bench::ChainRig;

constexpr double kPeerSeconds = 10;
constexpr std::uint32_t kReserveFrames =
    wendrix::TxReserveSlots(kemvo::bench::BUFFER_FRAMES, wendrix::SAMPLES_PER_PACKET_96K) *
    wendrix::SAMPLES_PER_PACKET_96K;
constexpr double kDesignedUs =
    1e6 * (kemvo::bench::BUFFER_FRAMES + kReserveFrames) / kemvo::bench::SAMPLE_RATE;

struct RoundTrip {
  double p50Us = 0, p99Us = 0;
};

// The peer's round trips over its whole run; nothing when none came back.
std::optional<RoundTrip> PeerRoundTrip(ChainRig& rig, const std::string& logName) {
  const auto peer = rig.StartDevicePeer(kPeerSeconds, logName);
  while (peer->Running()) std::this_thread::sleep_for(50ms);
  const std::string output = peer->Output();
  const auto count = kemvo::bench::Field(output, "latency: ", "count").value_or(0);
  if (count == 0) return std::nullopt;
  return RoundTrip{double(kemvo::bench::Field(output, "latency: ", "p50_us").value_or(0)),
                   double(kemvo::bench::Field(output, "latency: ", "p99_us").value_or(0))};
}

void BM_ChainLatencyBesideEcho(benchmark::State& state) {
  ChainRig rig;
  if (!rig.Error().empty()) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  std::optional<RoundTrip> echo, chain;
  for (auto _ : state) {
    {
      const kemvo::bench::BareUdpEcho bare(kemvo::bench::HOST_ADDRESS, kemvo::bench::MCAST_BASE,
                                           kemvo::bench::STREAMS);
      if (!bare.Error().empty()) {
        state.SkipWithError(bare.Error().c_str());
        return;
      }
      echo = PeerRoundTrip(rig, "echo-peer.log");
    }
    if (!rig.StartChain()) {
      state.SkipWithError(rig.Error().c_str());
      return;
    }
    chain = PeerRoundTrip(rig, "chain-peer.log");
    rig.StopChain();
  }
  if (!echo || !chain) {
    state.SkipWithError(!echo ? "nothing came back through the echo" : "nothing came back through the chain");
    return;
  }
  state.counters["echo_p50_us"] = echo->p50Us;
  state.counters["echo_p99_us"] = echo->p99Us;
  state.counters["chain_p50_us"] = chain->p50Us;
  state.counters["chain_p99_us"] = chain->p99Us;
  state.counters["added_p50_us"] = chain->p50Us - echo->p50Us - kDesignedUs;
  state.counters["added_p99_us"] = chain->p99Us - echo->p99Us - kDesignedUs;
}

BENCHMARK(BM_ChainLatencyBesideEcho)->Apply(kemvo::bench::AsWholeRuns);

}  // namespace

BENCHMARK_MAIN();
