#pragma once
// The audio road's surroundings for tests: a transport with real rings in
// memory and an in-process receive event (the kernel's side, driven by the
// test), and a host with double buffers and a bufferSwitch callback.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "AudioEngine.h"

namespace audiotest {

// One ring as the kernel lays it out: header, then slotCount slots.
class TestRing {
 public:
  TestRing(std::uint32_t slotSize, std::uint32_t slotCount);
  MappedRing Mapping() const;
  wendrix::RingHeader* Header() const { return reinterpret_cast<wendrix::RingHeader*>(memory_.get()); }
  std::uint8_t* Slot(std::uint64_t position) const;
  std::uint64_t Produced() const;
  std::uint64_t Consumed() const;
  void SetProduced(std::uint64_t value);
  void SetConsumed(std::uint64_t value);

 private:
  std::uint32_t slotSize_;
  std::uint32_t slotCount_;
  std::unique_ptr<std::uint64_t[]> memory_;
};

class FakeTransport : public AudioTransport {
 public:
  FakeTransport(std::uint32_t rxSlotSize, std::uint32_t txSlotSize,
                std::uint32_t txSlotCount = wendrix::RING_SLOT_COUNT);

  std::uint8_t GetTxEnable() override { return txEnable.load(); }
  bool SetAuxFlag(std::uint8_t value) override;
  platform::Handle CreateRxEvent() override;
  platform::WaitStatus WaitRxEvent(platform::Handle event, std::uint32_t timeoutMs) override;
  void CloseRxEvent(platform::Handle event) override;
  bool RegisterRxEvent(platform::Handle event) override;
  bool MapRxRing(MappedRing& ring) override;
  bool MapTxRing(MappedRing& ring) override;
  bool IsRunning() override { return running.load(); }
  bool ReadStreamStatus() override;
  const wendrix::StreamStatus* StreamStatusTable() override { return &table; }

  // The kernel's side: publish received slots, set the event.
  void Publish(std::uint64_t produced) { rx.SetProduced(produced); }
  void Signal();
  // Sets the event and waits until the audio thread has taken it and finished
  // that turn (it is back in its wait, or has ended).
  void SignalAndWaitForTurn();
  // Waits at most timeoutMs for the thread to close its event (its end).
  bool WaitForEventClosed(std::uint32_t timeoutMs);

  // Streams: groups of 8 channels, the last one with the rest.
  void SetStreams(int channels);

  TestRing rx;
  TestRing tx;
  wendrix::StreamStatus table{};
  std::atomic<std::uint8_t> txEnable{1};
  std::atomic<bool> running{true};
  bool failCreateEvent = false;
  bool failRegister = false;
  bool failMapRx = false;
  bool failMapTx = false;
  std::optional<MappedRing> rxMappingOverride;
  std::optional<MappedRing> txMappingOverride;

  std::vector<const char*> startCalls;  // set-up requests in order
  std::atomic<int> streamStatusReads{0};
  std::atomic<int> eventsCreated{0};
  std::atomic<int> eventsClosed{0};
  std::uint8_t auxFlag = 0xFF;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool eventSet_ = false;
  bool signalTaken_ = false;  // a wait returned the event; its turn is running
  int turnsAfterSignal_ = 0;
  bool eventClosed_ = false;
};

// The host: a double buffer per channel and a bufferSwitch that runs onSwitch.
class TestHost {
 public:
  TestHost(int inputs, int outputs, int bufferSize);
  ~TestHost();

  AudioHost View();
  std::int32_t* Input(int channel, int half) { return inputs_[channel] + half * bufferSize_; }
  std::int32_t* Output(int channel, int half) { return outputs_[channel] + half * bufferSize_; }
  // Every switch copies each input half into the output half of the same index.
  void Loopback();

  std::atomic<ASIOCallbacks*> callbacks;
  std::atomic<double> samplePosition{0.0};
  std::int32_t bufferIndex = 0;
  std::atomic<int> switches{0};
  std::vector<std::int32_t> switchIndexes;  // only for tests on one thread
  std::function<void(std::int32_t)> onSwitch;

 private:
  static void BufferSwitch(std::int32_t index, ASIOBool directProcess);

  int inputCount_;
  int outputCount_;
  int bufferSize_;
  std::vector<std::vector<std::int32_t>> storage_;
  std::array<std::int32_t*, MAX_ASIO_CHANNELS> inputs_{};
  std::array<std::int32_t*, MAX_ASIO_CHANNELS> outputs_{};
  std::array<std::uint8_t, MAX_ASIO_CHANNELS> inputActive_{};
  std::array<std::uint8_t, MAX_ASIO_CHANNELS> outputActive_{};
  ASIOCallbacks asioCallbacks_{};
};

// Counts the log lines written through it.
void CountingLog(const char* format, ...);
int LoggedLines();

}  // namespace audiotest
