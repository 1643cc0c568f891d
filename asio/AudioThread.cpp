#include "AudioThread.h"

#include <optional>

#include "platform/Process.h"

void RunAudioThread(const AudioRun& run) {
  run.log("AudioThread: Thread Started.");
  platform::RaiseProcessToRealTime();
  platform::RaiseThreadToTimeCritical();
  std::optional<platform::ProAudioTask> task(std::in_place);
  if (task->joined()) {
    run.log("AudioThread: Multimedia Priority Set (Pro Audio / Critical).");
  } else {
    task.reset();
  }

  AudioEngine engine(*run.transport, *run.fifo, run.host, run.settings, run.log);
  if (!engine.Start()) return;
  run.log("AudioThread: Entering Main Loop.");
  while (run.transport->IsRunning()) {
    const platform::WaitStatus wait = run.transport->WaitRxEvent(engine.RxEvent(), AUDIO_WAIT_MS);
    engine.Turn(wait == platform::WaitStatus::Signaled);
  }
}

bool AudioThread::Start(const AudioRun& run) {
  if (thread_.joinable()) return false;
  thread_ = std::thread(RunAudioThread, run);
  return true;
}

bool AudioThread::Join() {
  if (!thread_.joinable()) return false;
  thread_.join();
  return true;
}
