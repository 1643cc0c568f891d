// The configuration event that the agent sets after a change that matters to
// the driver, and the watcher thread that turns it into a reset request to the
// host. Every driver object of every process shares the one auto-reset event;
// each object's watcher also waits on a private stop event, so that ending one
// watcher never takes a signal meant for another.
//
// The watcher also asks for a reset, once, when the control device went away
// under a prepared host (Wendrix restarted): the audio thread only records the
// loss, and the host's next init opens the device anew.

#include "AsioTavrel.h"
#include "platform/SyncObjects.h"

void AsioTavrel::StartConfigWatcher() {
  stopWatcher = false;
  const platform::CreatedObject event =
      platform::CreateOrOpenEvent(services.names.configEvent, platform::EventReset::Auto, false,
                                  platform::ObjectAccess::CreatorAndSystem);
  const platform::CreatedObject stopEvent =
      platform::CreateOrOpenEvent("", platform::EventReset::Manual, false);
  watcherStopEvent.Reset(stopEvent.handle);
  if (event.handle == platform::NO_HANDLE || !watcherStopEvent) {
    if (event.handle != platform::NO_HANDLE) platform::CloseObject(event.handle);
    Log("AsioTavrel: ERROR - Failed to create Config Event handle.");
    return;
  }
  configEvent.Reset(event.handle);
  Log("AsioTavrel: Starting Config Watcher Thread...");
  configWatcherThread = std::thread(&AsioTavrel::ConfigWatcher, this);
}

void AsioTavrel::StopConfigWatcher() {
  stopWatcher = true;
  if (watcherStopEvent) platform::SetEventHandle(watcherStopEvent.Get());
  if (configWatcherThread.joinable()) {
    configWatcherThread.join();
    Log("AsioTavrel: Config Watcher Thread joined.");
  }
  configEvent.Reset();
  watcherStopEvent.Reset();
}

void AsioTavrel::ConfigWatcher() {
  bool lossAnswered = false;  // a reset was asked for since the device went away
  while (!stopWatcher) {
    // The stop event comes first: when both are set, the configuration signal
    // stays for a watcher that is not ending.
    const platform::EitherWait wait =
        platform::WaitForEither(watcherStopEvent.Get(), configEvent.Get(), CONFIG_WAIT_MS);
    if (stopWatcher) return;
    const bool signaled = wait.status == platform::WaitStatus::Signaled && wait.index == 1;
    const bool lost = services.device->DeviceLost();
    if (!lost) lossAnswered = false;
    ASIOCallbacks* const host = callbacks.load();
    if (signaled) {
      Log("ConfigWatcher: Signal Received! Configuration changed by Agent.");
    } else if (lost && !lossAnswered && host != nullptr) {
      Log("ConfigWatcher: Control device lost (Wendrix stopped or restarted).");
    } else {
      continue;
    }
    if (host != nullptr && host->asioMessage != nullptr) {
      Log("ConfigWatcher: Sending kAsioResetRequest to Host.");
      host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
      lossAnswered = lost;
    }
    services.clock->SleepMs(RESET_HOLDOFF_MS);
  }
}
