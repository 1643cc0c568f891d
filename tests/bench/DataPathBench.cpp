// Per-packet cost of Wendrix's real-time steps on the kernel model, each
// beside a baseline measured in the same run:
// - the receive step (ProcessFrame) of 8-channel, 48-sample packets with 1
//   and 8 active receive streams, against a bare memcpy of the same payloads
//   into the same ring slots; goal: within 2x;
// - the packet of a sender whose sequence number jumps by 32767 (a jump that
//   no packet confirms, so each is dropped) and by 50 (the largest jump that
//   keeps its place) with 8 streams, against a memset of RX_RESYNC_SLOTS slots
//   of that ring; goal: within 1x;
// - one transmit slot built and sent on the in-memory adapter.
// Best run from the release build, whose model leaves its lock bookkeeping
// out, pinned to one core:
//   taskset -c 2 build/release/bin/wendrix_datapath_bench
// The ratios, of the best CPU time of each benchmark over its repetitions
// (--benchmark_repetitions=N), are printed after the table.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BindingContext.h"
#include "ByteOrder.h"
#include "DataPathControl.h"
#include "DataPathHarness.h"
#include "ReceivePath.h"
#include "TransmitPath.h"

namespace wendrix::test {
namespace {

constexpr std::uint32_t kBlock = 8 * 48 * 3;  // one 8-channel stream at 96 kHz

// A binding at 96 kHz with `streams` 8-channel receive streams and one frame
// per stream.
struct ReceiveSetup {
  explicit ReceiveSetup(std::uint32_t streams) {
    h.Configure(MakeConfig(96000, 8 * streams, 16, 96));
    opened = h.Open();
    for (std::uint32_t k = 0; k < streams; ++k) {
      h.AddRxStream(k, 8, 48);
      frames.push_back(
          RtpFrame(RxGroup(k), 0, std::vector<std::uint8_t>(kBlock, static_cast<std::uint8_t>(k + 1))));
    }
  }
  DataPathHarness h;
  bool opened = false;
  std::vector<Frame> frames;
};

// Packets of every stream in turn, as a round of a running network delivers them.
void BM_ReceiveStep(benchmark::State& state) {
  const auto streams = static_cast<std::uint32_t>(state.range(0));
  ReceiveSetup setup(streams);
  if (!setup.opened) {
    state.SkipWithError("open failed");
    return;
  }
  BindingContext* binding = setup.h.Binding();
  std::uint16_t sequence = 1;
  std::uint32_t k = 0;
  kplat::model::AtDispatch atDispatch;
  for (auto _ : state) {
    Frame& frame = setup.frames[k];
    StoreBe16(frame.data() + FRAME_RTP_SEQUENCE, sequence);
    ProcessFrame(binding, frame.data(), static_cast<kplat::ULONG>(frame.size()), true);
    if (++k == streams) {
      k = 0;
      ++sequence;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["produced"] = static_cast<double>(setup.h.RxHeader()->ProducedPosition);
}
BENCHMARK(BM_ReceiveStep)->Arg(1)->Arg(8);

// The baseline: the same payloads copied into the same ring slots and blocks.
void BM_MemcpyIntoRing(benchmark::State& state) {
  const auto streams = static_cast<std::uint32_t>(state.range(0));
  ReceiveSetup setup(streams);
  if (!setup.opened) {
    state.SkipWithError("open failed");
    return;
  }
  const RingState& ring = setup.h.Binding()->RxRing;
  // Known only at run time, as the block length is to the receive step.
  std::size_t length = kBlock;
  benchmark::DoNotOptimize(length);
  std::uint64_t position = 1;
  std::uint32_t k = 0;
  for (auto _ : state) {
    std::uint8_t* block =
        ring.Memory + RING_HEADER_SIZE + (position % ring.SlotCount) * ring.SlotSize + k * length;
    std::memcpy(block, setup.frames[k].data() + RTP_FRAME_HEADER_SIZE, length);
    benchmark::ClobberMemory();
    if (++k == streams) {
      k = 0;
      ++position;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemcpyIntoRing)->Arg(1)->Arg(8);

// Every packet of stream 0 jumps by `jump` sequence numbers, 8 streams announced.
void BM_ReceiveJump(benchmark::State& state) {
  const auto jump = static_cast<std::uint16_t>(state.range(0));
  ReceiveSetup setup(8);
  if (!setup.opened) {
    state.SkipWithError("open failed");
    return;
  }
  BindingContext* binding = setup.h.Binding();
  Frame& frame = setup.frames[0];
  std::uint16_t sequence = 1;
  kplat::model::AtDispatch atDispatch;
  for (auto _ : state) {
    StoreBe16(frame.data() + FRAME_RTP_SEQUENCE, sequence);
    ProcessFrame(binding, frame.data(), static_cast<kplat::ULONG>(frame.size()), true);
    sequence = static_cast<std::uint16_t>(sequence + jump);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["position"] = static_cast<double>(binding->RxStreams[0].Position);
}
BENCHMARK(BM_ReceiveJump)->Arg(32767)->Arg(50);

// The baseline of the worst packet: RX_RESYNC_SLOTS slots of the 8-stream ring zeroed.
void BM_ClearResyncSlots(benchmark::State& state) {
  ReceiveSetup setup(8);
  if (!setup.opened) {
    state.SkipWithError("open failed");
    return;
  }
  const RingState& ring = setup.h.Binding()->RxRing;
  std::uint64_t position = 1;
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < RX_RESYNC_SLOTS; ++i, ++position) {
      std::memset(ring.Memory + RING_HEADER_SIZE + (position % ring.SlotCount) * ring.SlotSize, 0,
                  ring.SlotSize);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClearResyncSlots);

// One transmit clock step that finds one waiting slot: one packet per output
// stream built over the send ring and sent, completed inline by the adapter.
void BM_TransmitSlot(benchmark::State& state) {
  const auto streams = static_cast<std::uint32_t>(state.range(0));
  DataPathHarness h;
  h.Configure(MakeConfig(48000, 8, 8 * streams, 96));
  if (!h.Open()) {
    state.SkipWithError("open failed");
    return;
  }
  BindingContext* binding = h.Binding();
  std::uint64_t produced = 0;
  std::int64_t sent = 0;
  for (auto _ : state) {
    h.PublishTx(++produced);
    const LockHold hold = AcquireLock(&binding->DataPathLock, false);
    RunTransmitClock(binding);
    ReleaseLock(hold);
    if (produced % 1024 == 0) {
      state.PauseTiming();
      sent += static_cast<std::int64_t>(h.Adapter().TakeSentFrames().size());
      state.ResumeTiming();
    }
  }
  sent += static_cast<std::int64_t>(h.Adapter().TakeSentFrames().size());
  if (sent != static_cast<std::int64_t>(state.iterations() * streams)) state.SkipWithError("packets missing");
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_TransmitSlot)->Arg(1)->Arg(8);

// The console table, then each measured step as a ratio to its baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // The best of the repetitions: on a shared machine the others only add
    // time that is not the step's.
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.run_name.str();
      const double time = run.GetAdjustedCPUTime();
      const auto known = times_.find(name);
      if (known == times_.end() || time < known->second) times_[name] = time;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    Ratio("BM_ReceiveStep/1", "BM_MemcpyIntoRing/1", 2.0);
    Ratio("BM_ReceiveStep/8", "BM_MemcpyIntoRing/8", 2.0);
    Ratio("BM_ReceiveJump/32767", "BM_ClearResyncSlots", 1.0);
    Ratio("BM_ReceiveJump/50", "BM_ClearResyncSlots", 1.0);
  }

 private:
  void Ratio(const std::string& step, const std::string& baseline, double goal) {
    const auto s = times_.find(step);
    const auto b = times_.find(baseline);
    if (s == times_.end() || b == times_.end() || b->second <= 0) return;
    const double ratio = s->second / b->second;
    std::printf("%-22s / %-22s = %6.3f  (goal <= %.1f: %s)\n", step.c_str(), baseline.c_str(), ratio, goal,
                ratio <= goal ? "met" : "NOT met");
  }

  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace wendrix::test

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  wendrix::test::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
