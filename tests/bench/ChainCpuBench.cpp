// CPU seconds per second of audio of the whole chain at 64 x 64 channels and
// 96 kHz (wendrix-host and the ASIO test host looping inputs to outputs),
// beside GStreamer receiving the same 8 input streams in the same run: one
// gst-launch-1.0 process with a udpsrc ! rtpL24depay ! fakesink branch per
// stream. CPU is the on-CPU time of every thread of each process over the same
// window. Reported: each figure and GStreamer's over the chain's (goal: 10 or
// more). Needs network namespaces (run as root) and gst-launch-1.0.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ChainRig.h"

namespace {

using namespace std::chrono_literals;
using kemvo::bench::ChainRig;
using kemvo::bench::MeasuredProcess;

constexpr auto kWarmUp = 4s;
constexpr auto kWindow = 6s;

std::vector<std::string> GStreamerReceiver() {
  std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
  for (std::uint32_t k = 0; k < kemvo::bench::STREAMS; ++k) {
    const std::string group = "239.69.1." + std::to_string(20 + k);
    const std::vector<std::string> branch = {
        "udpsrc",
        "address=" + group,
        "port=5004",
        std::string("multicast-iface=") + kemvo::bench::HOST_INTERFACE,
        "caps=application/x-rtp,media=audio,clock-rate=96000,encoding-name=L24,channels=8,payload=98",
        "!",
        "rtpL24depay",
        "!",
        "fakesink",
        "sync=false"};
    argv.insert(argv.end(), branch.begin(), branch.end());
  }
  return argv;
}

void BM_ChainCpuBesideGStreamer(benchmark::State& state) {
  ChainRig rig;
  if (!rig.Error().empty() || !rig.StartChain()) {
    state.SkipWithError(rig.Error().c_str());
    return;
  }
  MeasuredProcess gstreamer(GStreamerReceiver(), rig.File("gstreamer.log"));
  const double seconds = std::chrono::duration<double>(kWarmUp + kWindow + 2s).count();
  const auto peer = rig.StartDevicePeer(seconds, "device.log");
  std::this_thread::sleep_for(kWarmUp);
  double chainSeconds = 0, gstSeconds = 0;
  for (auto _ : state) {
    const std::uint64_t hostBefore = rig.Host()->CpuNs(), asioBefore = rig.AsioHost()->CpuNs();
    const std::uint64_t gstBefore = gstreamer.CpuNs();
    std::this_thread::sleep_for(kWindow);
    chainSeconds = double(rig.Host()->CpuNs() - hostBefore + rig.AsioHost()->CpuNs() - asioBefore) / 1e9;
    gstSeconds = double(gstreamer.CpuNs() - gstBefore) / 1e9;
  }
  const bool gstRan = gstreamer.Running();
  while (peer->Running()) std::this_thread::sleep_for(50ms);
  const std::string output = peer->Output();
  const auto samples = kemvo::bench::Field(output, "received: ", "samples").value_or(0);
  const auto errors = kemvo::bench::Field(output, "received: ", "errors").value_or(0);
  if (!gstRan || samples == 0) {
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
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_ChainCpuBesideGStreamer)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", Min)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
