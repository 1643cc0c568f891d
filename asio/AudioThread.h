#pragma once
// The audio thread: real-time priority, one AudioEngine run, and the loop of
// 5 ms waits for the receive event while the shared running flag is set. Stop
// is the running flag (cleared through the transport), then Join.

#include <thread>

#include "AudioEngine.h"

inline constexpr std::uint32_t AUDIO_WAIT_MS = 5;

// What one run needs; everything referred to outlives the run.
struct AudioRun {
  AudioTransport* transport = nullptr;
  ChannelFifo* fifo = nullptr;
  AudioHost host;
  AudioEngineSettings settings;
  LogFunction log = nullptr;
};

// The thread's body: set-up, main loop, end. Returns when the running flag is
// clear or the set-up failed.
void RunAudioThread(const AudioRun& run);

class AudioThread {
 public:
  AudioThread() = default;
  ~AudioThread() { Join(); }
  AudioThread(const AudioThread&) = delete;
  AudioThread& operator=(const AudioThread&) = delete;

  // Starts a run; false, and the running thread left alone, when one was
  // started and not yet joined.
  bool Start(const AudioRun& run);

  bool Joinable() const { return thread_.joinable(); }

  // Waits for the run to end (the caller has cleared the running flag); false
  // when there was no thread.
  bool Join();

 private:
  std::thread thread_;
};
