#pragma once
// The audio road of one run of the audio thread, one turn per call: decode the
// receive slots that the kernel published, hand every whole buffer of input to
// the host with a buffer switch, take the same half of its output and pack
// every whole packet time into the send ring. It has no clock of its own:
// everything happens on the receive event's signals.
//
// Start does the thread's set-up requests; Turn is the real-time path and
// neither allocates nor logs; the thread loop around it is AudioThread.

#include <atomic>
#include <cstdint>

#include "AudioTransport.h"
#include "ChannelFifo.h"
#include "iasio/AsioTypes.h"

// The driver log's signature (WriteLog).
using LogFunction = void (*)(const char* format, ...);

// The values a run works with, fixed when it starts.
struct AudioEngineSettings {
  std::int32_t bufferSize = 0;  // samples per host buffer half
  std::int32_t inputChannels = 0;
  std::int32_t outputChannels = 0;
  std::uint32_t samplesPerPacket = 0;  // 24 or 48
};

// The driver object's members that the audio road reads and writes. The
// buffer and flag arrays are MAX_ASIO_CHANNELS long; the host thread sets them
// before the run and frees them only after it.
struct AudioHost {
  std::atomic<ASIOCallbacks*>* callbacks = nullptr;
  std::int32_t* const* inputBuffers = nullptr;
  std::int32_t* const* outputBuffers = nullptr;
  const std::uint8_t* inputActive = nullptr;
  const std::uint8_t* outputActive = nullptr;
  std::atomic<double>* samplePosition = nullptr;  // read by the host thread
  std::int32_t* bufferIndex = nullptr;            // the half of the next buffer switch
};

class AudioEngine {
 public:
  AudioEngine(AudioTransport& transport, ChannelFifo& fifo, const AudioHost& host,
              const AudioEngineSettings& settings, LogFunction log);
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // The set-up of a run: reads the transmit flag, clears the aux flag, makes and
  // registers the receive event, maps the receive ring and, when transmitting,
  // the send ring. False when the run cannot go on (settings out of range, a
  // request failed, or a ring's geometry is unusable); the thread then ends.
  bool Start();

  // The receive event made by Start; NO_HANDLE before.
  platform::Handle RxEvent() const { return rxEvent_; }

  // One turn after the wait for the receive event; signaled: it was set.
  void Turn(bool signaled);

  // Hands the buffer half of bufferIndex to the host while the run is on and the
  // host has callbacks, then flips the index. False when the host was not called.
  bool DispatchBufferSwitch();

  bool Transmitting() const { return transmit_; }
  std::uint64_t SendCount() const { return sendCount_; }

 private:
  bool AcceptRing(const MappedRing& ring, const char* which) const;
  void DecodeBatch(std::uint64_t position, std::uint64_t count);
  void SwitchWholeBuffers();
  void PackSendSlots();
  std::uint8_t* Slot(const MappedRing& ring, std::uint64_t position) const;

  AudioTransport& transport_;
  ChannelFifo& fifo_;
  const AudioHost host_;
  const AudioEngineSettings settings_;
  const LogFunction log_;

  bool transmit_ = false;
  platform::Handle rxEvent_ = platform::NO_HANDLE;
  MappedRing rxRing_;
  MappedRing txRing_;
  bool haveRxPosition_ = false;  // unset until the first signal
  std::uint64_t rxPosition_ = 0;
  std::uint64_t sendCount_ = 0;
};
