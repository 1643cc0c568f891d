// Per-packet cost of Wendrix's real-time steps on the kernel model: the
// receive step (ProcessFrame) with 1, 4 and 8 active receive streams, and one
// transmit slot built and sent on the in-memory adapter with 1 and 8 output
// streams. The model's spin locks and pool checks are part of the numbers.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "BindingContext.h"
#include "ByteOrder.h"
#include "DataPathControl.h"
#include "DataPathHarness.h"
#include "ReceivePath.h"
#include "TransmitPath.h"

namespace wendrix::test {
namespace {

constexpr std::uint32_t kBlock = 8 * 24 * 3;  // one 8-channel stream at 48 kHz

// Packets of every stream in turn, as a round of a running network delivers them.
void BM_ReceiveStep(benchmark::State& state) {
  const auto streams = static_cast<std::uint32_t>(state.range(0));
  DataPathHarness h;
  h.Configure(MakeConfig(48000, 8 * streams, 16, 96));
  if (!h.Open()) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<Frame> frames;
  for (std::uint32_t k = 0; k < streams; ++k) {
    h.AddRxStream(k, 8, 24);
    frames.push_back(
        RtpFrame(RxGroup(k), 0, std::vector<std::uint8_t>(kBlock, static_cast<std::uint8_t>(k))));
  }
  BindingContext* binding = h.Binding();
  std::uint16_t sequence = 1;
  std::uint32_t k = 0;
  kplat::model::AtDispatch atDispatch;
  for (auto _ : state) {
    Frame& frame = frames[k];
    StoreBe16(frame.data() + 44, sequence);
    ProcessFrame(binding, frame.data(), static_cast<kplat::ULONG>(frame.size()), true);
    if (++k == streams) {
      k = 0;
      ++sequence;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["produced"] = static_cast<double>(h.RxHeader()->ProducedPosition);
}
BENCHMARK(BM_ReceiveStep)->Arg(1)->Arg(4)->Arg(8);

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

}  // namespace
}  // namespace wendrix::test

BENCHMARK_MAIN();
