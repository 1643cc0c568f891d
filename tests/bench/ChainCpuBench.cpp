// CPU seconds per second of audio of the whole chain at 64 x 64 channels and
// 96 kHz (wendrix-host and the ASIO test host looping inputs to outputs),
// beside GStreamer receiving the same 8 input streams in the same run: a
// gst-launch-1.0 udpsrc ! rtpL24depay ! fakesink process per stream. CPU is the on-CPU time of every thread
// of each process over the same window. Reported: each figure and GStreamer's over the chain's (goal: 10 or
// more), and the share of packets that never came back. Needs network namespaces (run as root) and
// gst-launch-1.0.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChainRig.h"
#include "WholeRuns.h"

namespace {

using namespace std::chrono_literals;
using kemvo::bench::ChainRig;
using kemvo::bench::MeasuredProcess;

constexpr auto kWarmUp = 4s;
constexpr auto kWindow = 6s;
constexpr std::uint32_t kGStreamerFirstUser = 47100;
// A receiver below this share of a CPU over the window read no stream.
constexpr double kBusyReceiver = 0.002;

// One gst-launch-1.0 per stream, each under a user id of its own: GLib binds
// udpsrc's socket to the port with SO_REUSEPORT, and the kernel then spreads
// the groups of one user's sockets over those sockets by hash, so that in a
// single process some branches get several streams and others none (and the
// pipeline, waiting for every sink to preroll, reads none at all).
// The registry cache goes to a folder that user can write.
std::vector<std::string> GStreamerReceiver(std::uint32_t stream, const std::string& cacheFolder) {
  const std::string user = std::to_string(kGStreamerFirstUser + stream);
  return {"env",
          "HOME=" + cacheFolder,
          "XDG_CACHE_HOME=" + cacheFolder,
          "setpriv",
          "--reuid=" + user,
          "--regid=" + user,
          "--clear-groups",
          "gst-launch-1.0",
          "-q",
          "udpsrc",
          "address=239.69.1." + std::to_string(20 + stream),
          "port=5004",
          std::string("multicast-iface=") + kemvo::bench::HOST_INTERFACE,
          "caps=application/x-rtp,media=audio,clock-rate=96000,encoding-name=L24,channels=8,payload=98",
          "!",
          "rtpL24depay",
          "!",
          "fakesink",
          "sync=false"};
}

struct GStreamerReceivers {
  std::vector<std::unique_ptr<MeasuredProcess>> processes;

  explicit GStreamerReceivers(ChainRig& rig) {
    const std::string cacheFolder = rig.SharedFolder("gstreamer");
    for (std::uint32_t k = 0; k < kemvo::bench::STREAMS; ++k) {
      processes.push_back(std::make_unique<MeasuredProcess>(
          GStreamerReceiver(k, cacheFolder), rig.File("gstreamer-" + std::to_string(k) + ".log")));
    }
  }
  std::vector<std::uint64_t> CpuNs() const {
    std::vector<std::uint64_t> each;
    for (const auto& p : processes) each.push_back(p->CpuNs());
    return each;
  }
  bool Running() {
    return std::all_of(processes.begin(), processes.end(), [](const auto& p) { return p->Running(); });
  }
  std::string Output() const {
    std::string text;
    for (const auto& p : processes) text += p->Output();
    return text;
  }
};

void BM_ChainCpuBesideGStreamer(benchmark::State& state) {
  ChainRig rig;
  if (!rig.Error().empty() || !rig.StartChain()) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  GStreamerReceivers gstreamer(rig);
  const double seconds = std::chrono::duration<double>(kWarmUp + kWindow + 2s).count();
  const auto peer = rig.StartDevicePeer(seconds, "device.log");
  std::this_thread::sleep_for(kWarmUp);
  double chainSeconds = 0, gstSeconds = 0;
  int idleReceivers = 0;
  for (auto _ : state) {
    const std::uint64_t hostBefore = rig.Host()->CpuNs(), asioBefore = rig.AsioHost()->CpuNs();
    const std::vector<std::uint64_t> gstBefore = gstreamer.CpuNs();
    std::this_thread::sleep_for(kWindow);
    chainSeconds = double(rig.Host()->CpuNs() - hostBefore + rig.AsioHost()->CpuNs() - asioBefore) / 1e9;
    const std::vector<std::uint64_t> gstAfter = gstreamer.CpuNs();
    gstSeconds = 0;
    idleReceivers = 0;
    for (std::size_t k = 0; k < gstAfter.size(); ++k) {
      const double used = double(gstAfter[k] - gstBefore[k]) / 1e9;
      gstSeconds += used;
      if (used < kBusyReceiver * std::chrono::duration<double>(kWindow).count()) ++idleReceivers;
    }
  }
  const bool gstRan = gstreamer.Running();
  while (peer->Running()) std::this_thread::sleep_for(50ms);
  const std::string output = peer->Output();
  const auto samples = kemvo::bench::Field(output, "received: ", "samples").value_or(0);
  const auto errors = kemvo::bench::Field(output, "received: ", "errors").value_or(0);
  const auto packets = kemvo::bench::Field(output, "received: ", "packets").value_or(0);
  const auto lost = kemvo::bench::Field(output, "received: ", "lost").value_or(0);
  const auto skips = kemvo::bench::Field(output, "received: ", "skips").value_or(0);
  if (!gstRan || idleReceivers > 0 || samples == 0) {
    state.SkipWithError(
        ("the chain or GStreamer did not carry the audio: " + output + gstreamer.Output()).c_str());
    return;
  }
  const double audio = std::chrono::duration<double>(kWindow).count();
  state.counters["chain_cpu_s_per_audio_s"] = chainSeconds / audio;
  state.counters["gst_cpu_s_per_audio_s"] = gstSeconds / audio;
  state.counters["gst_over_chain"] = chainSeconds > 0 ? gstSeconds / chainSeconds : 0;
  state.counters["samples_back"] = double(samples);
  state.counters["sample_errors"] = double(errors);
  // Packet times that never came back (the chain fell behind), and the jumps in the audio they leave.
  state.counters["lost_share"] = packets + lost > 0 ? double(lost) / double(packets + lost) : 0;
  state.counters["skips"] = double(skips);
}

BENCHMARK(BM_ChainCpuBesideGStreamer)->Apply(kemvo::bench::AsWholeRuns);

}  // namespace

BENCHMARK_MAIN();
