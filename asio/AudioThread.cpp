/*
 * Runs one AudioEngine on a std::thread of raised priority until the transport's running flag
 * clears or set-up fails.
 */
#include "AudioThread.h"

#include "platform/Process.h"

void RunAudioThread(const AudioRun& run) {
  run.log("AudioThread: Thread Started.");
  platform::RaiseProcessToRealTime();
  platform::RaiseThreadToTimeCritical();
  // Left when the thread ends, after the engine has closed its event.
  const platform::ProAudioTask task;
  if (task.joined()) run.log("AudioThread: Multimedia Priority Set (Pro Audio / Critical).");

  AudioEngine engine(*run.transport, *run.fifo, run.host, run.settings, run.log);
  if (!engine.Start()) return;
  run.log("AudioThread: Entering Main Loop.");
  while (run.transport->IsRunning()) {
    // The timeout lets the loop see a cleared running flag even when no packets arrive to set the
    // event.
    const platform::WaitStatus wait = run.transport->WaitRxEvent(engine.RxEvent(), AUDIO_WAIT_MS);
    engine.Turn(wait == platform::WaitStatus::Signaled);
  }
}

bool AudioThread::Start(const AudioRun& run) {
  // A finished run still counts until Join, because assigning to a joinable std::thread would call
  // std::terminate.
  if (thread_.joinable()) return false;
  thread_ = std::thread(RunAudioThread, run);
  return true;
}

bool AudioThread::Join() {
  if (!thread_.joinable()) return false;
  thread_.join();
  return true;
}
