#include "AudioEngine.h"

#include <atomic>
#include <cstring>

namespace {

// Ring positions live in memory the kernel shares with us: 64-bit accesses that
// are single, untorn loads and stores, ordered by the full fences of the
// position protocol.
std::uint64_t LoadPosition(std::uint64_t& position) {
  const std::uint64_t value = std::atomic_ref<std::uint64_t>(position).load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return value;
}

void StorePosition(std::uint64_t& position, std::uint64_t value) {
  std::atomic_ref<std::uint64_t>(position).store(value, std::memory_order_relaxed);
}

bool SettingsInRange(const AudioEngineSettings& s) {
  return s.bufferSize > 0 && s.bufferSize <= FIFO_MAX_BUFFER_SIZE && s.inputChannels >= 0 &&
         s.inputChannels <= MAX_ASIO_CHANNELS && s.outputChannels >= 0 &&
         s.outputChannels <= MAX_ASIO_CHANNELS && IsValidSamplesPerPacket(s.samplesPerPacket);
}

}  // namespace

AudioEngine::AudioEngine(AudioTransport& transport, ChannelFifo& fifo, const AudioHost& host,
                         const AudioEngineSettings& settings, LogFunction log)
    : transport_(transport), fifo_(fifo), host_(host), settings_(settings), log_(log) {}

AudioEngine::~AudioEngine() {
  if (rxEvent_ != platform::NO_HANDLE) transport_.CloseRxEvent(rxEvent_);
}

bool AudioEngine::Start() {
  if (!SettingsInRange(settings_)) {
    log_("AudioThread: Settings refused (BufferSize=%d, In=%d, Out=%d, SamplesPerPkt=%u).",
         settings_.bufferSize, settings_.inputChannels, settings_.outputChannels, settings_.samplesPerPacket);
    return false;
  }
  transmit_ = transport_.GetTxEnable() != 0;
  transport_.SetAuxFlag(0);
  rxEvent_ = transport_.CreateRxEvent();
  if (rxEvent_ == platform::NO_HANDLE || !transport_.RegisterRxEvent(rxEvent_)) return false;
  if (!transport_.MapRxRing(rxRing_) || !AcceptRing(rxRing_, "receive")) return false;
  if (transmit_ && (!transport_.MapTxRing(txRing_) || !AcceptRing(txRing_, "send"))) return false;
  sendCount_ = 0;
  haveRxPosition_ = false;
  return true;
}

// A slot count of 0 would divide by zero, and a mapped size other than the
// slots' own would let a slot index reach past the mapping.
bool AudioEngine::AcceptRing(const MappedRing& ring, const char* which) const {
  const std::uint64_t expected = std::uint64_t{ring.slotSize} * ring.slotCount + wendrix::RING_HEADER_SIZE;
  if (ring.header != nullptr && ring.slotCount != 0 && ring.mappedSize == expected) return true;
  log_("AudioThread: The %s ring is refused (SlotSize=%u, SlotCount=%u, MappedSize=%u).", which,
       ring.slotSize, ring.slotCount, ring.mappedSize);
  return false;
}

std::uint8_t* AudioEngine::Slot(const MappedRing& ring, std::uint64_t position) const {
  return reinterpret_cast<std::uint8_t*>(ring.header) + wendrix::RING_HEADER_SIZE +
         (position % ring.slotCount) * ring.slotSize;
}

void AudioEngine::Turn(bool signaled) {
  if (!signaled) return;
  const std::uint64_t produced = LoadPosition(rxRing_.header->ProducedPosition);
  if (!haveRxPosition_) {
    // Slots published before the first signal are not ours to decode.
    rxPosition_ = produced;
    haveRxPosition_ = true;
    return;
  }
  if (produced < rxPosition_ || produced - rxPosition_ > wendrix::RX_RESYNC_SLOTS) rxPosition_ = produced;
  if (produced == rxPosition_) return;

  DecodeBatch(rxPosition_, produced - rxPosition_);
  SwitchWholeBuffers();
  if (transmit_) PackSendSlots();
  rxPosition_ = produced;
  StorePosition(rxRing_.header->ConsumedPosition, rxPosition_);
}

void AudioEngine::DecodeBatch(std::uint64_t position, std::uint64_t count) {
  transport_.ReadStreamStatus();
  const wendrix::StreamStatus* streams = transport_.StreamStatusTable();
  for (std::uint64_t i = 0; i < count; ++i) {
    fifo_.UnpackRxSlot(Slot(rxRing_, position + i), rxRing_.slotSize, settings_.inputChannels,
                       settings_.samplesPerPacket, streams);
  }
}

void AudioEngine::SwitchWholeBuffers() {
  const auto bufferSize = static_cast<std::uint32_t>(settings_.bufferSize);
  while (fifo_.RxLevel() >= bufferSize) {
    const std::int32_t half = *host_.bufferIndex;
    fifo_.CopyRxToAsio(host_.inputBuffers, bufferSize, host_.inputActive, half);
    // Only a buffer handed to the host has output of its own: without a switch
    // (the run is being stopped, or the host has no callbacks) the output
    // halves still hold what earlier switches sent.
    if (DispatchBufferSwitch() && transmit_) {
      fifo_.CopyAsioToTx(host_.outputBuffers, bufferSize, host_.outputActive, half);
    }
  }
}

void AudioEngine::PackSendSlots() {
  const std::uint32_t samples = settings_.samplesPerPacket;
  while (fifo_.TxLevel() >= samples) {
    const std::uint64_t consumed = LoadPosition(txRing_.header->ConsumedPosition);
    if (sendCount_ - consumed < txRing_.slotCount) {
      std::uint8_t* slot = Slot(txRing_, sendCount_);
      std::memset(slot, 0, txRing_.slotSize);
      fifo_.PackTxSlot(slot, txRing_.slotSize, settings_.outputChannels, samples);
      ++sendCount_;
    } else {
      fifo_.DropTx(samples);  // the kernel is not taking slots: this packet time is lost
    }
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  StorePosition(txRing_.header->ProducedPosition, sendCount_);
}

bool AudioEngine::DispatchBufferSwitch() {
  if (!transport_.IsRunning()) return false;
  ASIOCallbacks* callbacks = host_.callbacks->load(std::memory_order_acquire);
  if (callbacks == nullptr || callbacks->bufferSwitch == nullptr) return false;
  host_.samplePosition->store(host_.samplePosition->load(std::memory_order_relaxed) + settings_.bufferSize,
                              std::memory_order_relaxed);
  callbacks->bufferSwitch(*host_.bufferIndex, ASIOFalse);
  *host_.bufferIndex = *host_.bufferIndex == 0 ? 1 : 0;
  return true;
}
