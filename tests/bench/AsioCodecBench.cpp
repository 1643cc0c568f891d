// The ASIO driver's real-time work on a full 64-channel slot at 96 kHz (48
// samples, 9216 bytes): the 24-bit decode into the receive FIFO and the encode
// out of the send FIFO, each beside a bare memcpy of the same 9216 bytes, and
// one audio-engine turn at 64 x 64 channels. Compare bytes_per_second of the
// codecs with that of BM_SlotMemcpy in the same run.
//
// Arguments of the codec benchmarks: the codec path (0 plain, 1 SSSE3, 2 AVX2) and
// whether the FIFO position advances as in a run (1), walking all 16 MiB of
// rings, or stays put (0), which measures the codec alone.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "AudioEngine.h"
#include "AudioEngineRig.h"
#include "ChannelFifo.h"

namespace {

constexpr std::uint32_t kSamples = 48;
constexpr std::int32_t kChannels = 64;
constexpr std::uint32_t kSlotSize = kSamples * kChannels * 3;

std::vector<std::uint8_t> RandomSlot() {
  std::mt19937 random(1);
  std::vector<std::uint8_t> slot(kSlotSize);
  for (auto& b : slot) b = static_cast<std::uint8_t>(random());
  return slot;
}

wendrix::StreamStatus EightStreams() {
  wendrix::StreamStatus table{};
  for (std::uint32_t s = 0; s < 8; ++s) {
    table.GroupAddress[s] = 0xEF010114 + s;
    table.Channels[s] = 8;
  }
  return table;
}

codec24::Path PathArg(const benchmark::State& state) {
  constexpr codec24::Path kPaths[] = {codec24::Path::Plain, codec24::Path::Vector, codec24::Path::Wide};
  return kPaths[state.range(0)];
}

void BM_SlotMemcpy(benchmark::State& state) {
  const std::vector<std::uint8_t> slot = RandomSlot();
  std::vector<std::uint8_t> copy(kSlotSize);
  for (auto _ : state) {
    std::memcpy(copy.data(), slot.data(), kSlotSize);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSlotSize);
}
BENCHMARK(BM_SlotMemcpy);

void BM_DecodeSlot(benchmark::State& state) {
  const std::vector<std::uint8_t> slot = RandomSlot();
  const wendrix::StreamStatus streams = EightStreams();
  if (!codec24::Supported(PathArg(state))) {
    state.SkipWithError("path not supported here");
    return;
  }
  ChannelFifo fifo(PathArg(state));
  const bool advance = state.range(1) != 0;
  for (auto _ : state) {
    if (!advance) fifo.RxWrite = 0;
    fifo.UnpackRxSlot(slot.data(), kSlotSize, kChannels, kSamples, &streams);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSlotSize);
}
BENCHMARK(BM_DecodeSlot)->ArgsProduct({{0, 1, 2}, {0, 1}});

void BM_EncodeSlot(benchmark::State& state) {
  std::vector<std::uint8_t> slot(kSlotSize);
  if (!codec24::Supported(PathArg(state))) {
    state.SkipWithError("path not supported here");
    return;
  }
  ChannelFifo fifo(PathArg(state));
  for (int ch = 0; ch < kChannels; ++ch) {
    for (std::uint32_t i = 0; i < FIFO_RING_SAMPLES; ++i)
      fifo.TxRing(ch)[i] = static_cast<std::int32_t>(i * 2654435761u);
  }
  const bool advance = state.range(1) != 0;
  for (auto _ : state) {
    if (!advance) fifo.TxRead = 0;
    fifo.PackTxSlot(slot.data(), kSlotSize, kChannels, kSamples);
    benchmark::DoNotOptimize(slot.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSlotSize);
}
BENCHMARK(BM_EncodeSlot)->ArgsProduct({{0, 1, 2}, {0, 1}});

// One turn at 64 inputs and 64 outputs, 48 kHz, buffer 144, the host copying
// input to output; argument: receive slots per turn (6 slots make one buffer,
// so 6 is a turn with one buffer switch, decode, copies and six send slots).
void BM_EngineTurn64x64(benchmark::State& state) {
  const auto slotsPerTurn = static_cast<std::uint64_t>(state.range(0));
  audiotest::FakeTransport transport(64 * 24 * 3, 64 * 24 * 3);
  transport.SetStreams(64);
  ChannelFifo fifo;
  audiotest::TestHost host(64, 64, 144);
  host.Loopback();
  AudioEngine engine(transport, fifo, host.View(), {144, 64, 64, 24}, &audiotest::CountingLog);
  if (!engine.Start()) {
    state.SkipWithError("start failed");
    return;
  }
  std::uint64_t produced = 0;
  transport.Publish(produced);
  engine.Turn(true);
  for (auto _ : state) {
    produced += slotsPerTurn;
    transport.Publish(produced);
    transport.tx.SetConsumed(engine.SendCount());
    engine.Turn(true);
  }
  state.counters["switches"] = static_cast<double>(host.switches.load());
}
BENCHMARK(BM_EngineTurn64x64)->Arg(1)->Arg(6);

}  // namespace

BENCHMARK_MAIN();
