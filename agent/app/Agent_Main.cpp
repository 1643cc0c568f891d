#include "Agent_Main.h"

#include <future>

#include "AgentWindowInterface.h"
#include "Logger.h"
#include "NetworkManager.h"
#include "RunCommand.h"
#include "ServiceStart.h"
#include "SingleInstance.h"
#include "TrayWindow.h"

namespace kemvo {

namespace {

// Without its window the agent can only be ended from outside; its network
// manager keeps serving meanwhile.
[[noreturn]] void ServeUntilEnded() {
  std::promise<void> never;
  const std::future<void> ended = never.get_future();
  for (;;) ended.wait();
}

}  // namespace

int RunAgent(const AgentOptions& options) {
  Logger& logger = Logger::GetInstance();
  logger.Init(options.logName, options.logMaxSize);
  KEMVO_LOG(LOG_INFO, "=== Kemvo Agent Application Started ===");

  InstanceClaim instance =
      ClaimSingleInstance(options.instanceName.empty() ? AGENT_INSTANCE_MUTEX : options.instanceName);
  if (instance.anotherAgent) {
    KEMVO_LOG(LOG_WARN, "Another instance of Agent is already running. Exiting to prevent duplicates.");
    return ANOTHER_AGENT_EXIT_CODE;
  }

  KEMVO_LOG(LOG_INFO, "Single instance check passed.");
  KEMVO_LOG(LOG_INFO, "Initializing NetworkManager services...");
  NetworkManager& manager = options.networkManager ? *options.networkManager : NetworkManager::GetInstance();
  manager.Start();

  GuiThreads guiThreads(options.guiThreadMain);
  int exitCode = 0;
  {
    TrayWindow tray(guiThreads);
    if (!tray.Create(options.windowClass.empty() ? AGENT_WINDOW_CLASS : options.windowClass)) {
      KEMVO_LOG(LOG_ERROR, "Failed to create hidden window for System Tray.");
      KEMVO_LOG(LOG_INFO, "Entering main application message loop.");
      ServeUntilEnded();
    }
    KEMVO_LOG(LOG_INFO, "Entering main application message loop.");
    exitCode = tray.RunMessageLoop();
  }

  KEMVO_LOG(LOG_INFO, "Main application message loop exited.");
  KEMVO_LOG(LOG_INFO, "Stopping NetworkManager services...");
  // A configuration window thread must be done with the manager before it stops.
  // After an Exit that gave up on it, this waits no longer.
  if (!guiThreads.ShutDown(GUI_CLOSE_BOUND)) {
    KEMVO_LOG(LOG_WARN, "Configuration window thread still running; stopping without it.");
  }
  manager.Stop();
  ReleaseSingleInstance(instance);
  KEMVO_LOG(LOG_INFO, "=== Kemvo Agent Application Stopped ===");
  logger.Close();

  const auto run = options.runCommand ? options.runCommand : RunCommand;
  run(ServiceStartCommand());
  return exitCode;
}

}  // namespace kemvo
