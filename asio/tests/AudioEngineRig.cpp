#include "AudioEngineRig.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace audiotest {
namespace {

// The one handle CreateRxEvent hands out; waiting, registering and closing compare against it, so
// a wrong handle fails or is ignored.
constexpr platform::Handle kEvent = 0xE7E7;

std::atomic<TestHost*> currentHost{nullptr};
std::atomic<int> loggedLines{0};

// The header's positions are plain integers, so atomic_ref is what lets the test and an engine
// thread touch them without a data race.
std::uint64_t Load(std::uint64_t& position) {
  return std::atomic_ref<std::uint64_t>(position).load(std::memory_order_seq_cst);
}

void Store(std::uint64_t& position, std::uint64_t value) {
  std::atomic_ref<std::uint64_t>(position).store(value, std::memory_order_seq_cst);
}

}  // namespace

// Allocating in 64-bit units keeps the header's positions aligned; adding 7 before dividing by 8
// rounds a partial unit up. The trailing parentheses zero the memory, so both positions start at
// 0.
TestRing::TestRing(std::uint32_t slotSize, std::uint32_t slotCount)
    : slotSize_(slotSize),
      slotCount_(slotCount),
      memory_(new std::uint64_t[(wendrix::RING_HEADER_SIZE + std::size_t{slotSize} * slotCount + 7) / 8]()) {
  Header()->SlotSize = slotSize;
  Header()->SlotCount = slotCount;
}

MappedRing TestRing::Mapping() const {
  return MappedRing{Header(), wendrix::RING_HEADER_SIZE + slotSize_ * slotCount_, slotSize_, slotCount_};
}

// Positions count on without wrapping and only the slot index wraps: with 16 slots, position 18
// lands in slot 2.
std::uint8_t* TestRing::Slot(std::uint64_t position) const {
  return reinterpret_cast<std::uint8_t*>(memory_.get()) + wendrix::RING_HEADER_SIZE +
         (position % slotCount_) * slotSize_;
}

std::uint64_t TestRing::Produced() const { return Load(Header()->ProducedPosition); }
std::uint64_t TestRing::Consumed() const { return Load(Header()->ConsumedPosition); }
void TestRing::SetProduced(std::uint64_t value) { Store(Header()->ProducedPosition, value); }
void TestRing::SetConsumed(std::uint64_t value) { Store(Header()->ConsumedPosition, value); }

FakeTransport::FakeTransport(std::uint32_t rxSlotSize, std::uint32_t txSlotSize, std::uint32_t txSlotCount)
    : rx(rxSlotSize, wendrix::RING_SLOT_COUNT), tx(txSlotSize, txSlotCount) {}

bool FakeTransport::SetAuxFlag(std::uint8_t value) {
  startCalls.push_back("SetAuxFlag");
  auxFlag = value;
  return true;
}

platform::Handle FakeTransport::CreateRxEvent() {
  startCalls.push_back("CreateRxEvent");
  if (failCreateEvent) return platform::NO_HANDLE;
  ++eventsCreated;
  return kEvent;
}

platform::WaitStatus FakeTransport::WaitRxEvent(platform::Handle event, std::uint32_t timeoutMs) {
  if (event != kEvent) return platform::WaitStatus::Failed;
  std::unique_lock lock(mutex_);
  // Coming back to wait shows that the turn begun by the last taken signal is over, which is what
  // SignalAndWaitForTurn waits for. A turn after a time-out is not counted.
  if (signalTaken_) {
    signalTaken_ = false;
    ++turnsAfterSignal_;
    changed_.notify_all();
  }
  if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return eventSet_; })) {
    return platform::WaitStatus::TimedOut;
  }
  // Taking the signal clears it, so several signals before one wait collapse into one.
  eventSet_ = false;
  signalTaken_ = true;
  return platform::WaitStatus::Signaled;
}

void FakeTransport::CloseRxEvent(platform::Handle event) {
  if (event != kEvent) return;
  ++eventsClosed;
  std::lock_guard lock(mutex_);
  eventClosed_ = true;
  changed_.notify_all();
}

bool FakeTransport::RegisterRxEvent(platform::Handle event) {
  startCalls.push_back("RegisterRxEvent");
  return !failRegister && event == kEvent;
}

bool FakeTransport::MapRxRing(MappedRing& ring) {
  startCalls.push_back("MapRxRing");
  if (failMapRx) return false;
  ring = rxMappingOverride.value_or(rx.Mapping());
  return true;
}

bool FakeTransport::MapTxRing(MappedRing& ring) {
  startCalls.push_back("MapTxRing");
  if (failMapTx) return false;
  ring = txMappingOverride.value_or(tx.Mapping());
  return true;
}

bool FakeTransport::ReadStreamStatus() {
  ++streamStatusReads;
  return true;
}

void FakeTransport::Signal() {
  std::lock_guard lock(mutex_);
  eventSet_ = true;
  changed_.notify_all();
}

void FakeTransport::SignalAndWaitForTurn() {
  std::unique_lock lock(mutex_);
  const int turns = turnsAfterSignal_;
  eventSet_ = true;
  changed_.notify_all();
  // A closed event also ends the wait; otherwise a test would hang once no thread comes back to
  // wait.
  changed_.wait(lock, [&] { return turnsAfterSignal_ > turns || eventClosed_; });
}

bool FakeTransport::WaitForEventClosed(std::uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return eventClosed_; });
}

void FakeTransport::SetStreams(int channels) {
  table = wendrix::StreamStatus{};
  // Fills entries with up to 8 channels each: 20 channels give 8, 8 and 4. The table is cleared
  // first, so no streams of an earlier call remain.
  for (std::uint32_t s = 0; channels > 0; ++s, channels -= 8) {
    table.GroupAddress[s] = 0xEF010114 + s;
    table.Channels[s] = static_cast<std::uint32_t>(std::min(channels, 8));
  }
}

TestHost::TestHost(int inputs, int outputs, int bufferSize)
    : callbacks(&asioCallbacks_), inputCount_(inputs), outputCount_(outputs), bufferSize_(bufferSize) {
  asioCallbacks_.bufferSwitch = &TestHost::BufferSwitch;
  storage_.reserve(static_cast<std::size_t>(inputs + outputs));
  for (int c = 0; c < inputs; ++c) {
    // Each channel holds both halves of the double buffer in one block: 256 samples for a buffer
    // size of 128.
    inputs_[c] = storage_.emplace_back(2 * static_cast<std::size_t>(bufferSize)).data();
    inputActive_[c] = 1;
  }
  for (int c = 0; c < outputs; ++c) {
    outputs_[c] = storage_.emplace_back(2 * static_cast<std::size_t>(bufferSize)).data();
    outputActive_[c] = 1;
  }
  // Reserved up front because BufferSwitch records only while there is room, so recording never
  // allocates during a turn; the switches counter goes on after that.
  switchIndexes.reserve(4096);
  currentHost = this;
}

TestHost::~TestHost() { currentHost = nullptr; }

AudioHost TestHost::View() {
  return AudioHost{&callbacks,           inputs_.data(),  outputs_.data(), inputActive_.data(),
                   outputActive_.data(), &samplePosition, &bufferIndex};
}

void TestHost::Loopback() {
  onSwitch = [this](std::int32_t half) {
    for (int c = 0; c < std::min(inputCount_, outputCount_); ++c) {
      std::memcpy(Output(c, half), Input(c, half),
                  static_cast<std::size_t>(bufferSize_) * sizeof(std::int32_t));
    }
  };
}

// The ASIO callback carries no context argument, hence the lookup through currentHost; a switch
// arriving after the host is destroyed does nothing.
void TestHost::BufferSwitch(std::int32_t index, ASIOBool) {
  TestHost* host = currentHost.load();
  if (host == nullptr) return;
  ++host->switches;
  if (host->switchIndexes.size() < host->switchIndexes.capacity()) host->switchIndexes.push_back(index);
  if (host->onSwitch) host->onSwitch(index);
}

void CountingLog(const char*, ...) { ++loggedLines; }
int LoggedLines() { return loggedLines.load(); }

}  // namespace audiotest
