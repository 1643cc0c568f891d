#include "NetworkManager.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "ConfigChanges.h"
#include "ControlConnection.h"
#include "NetLog.h"

namespace {

// How long Stop and the destructor wait for connection threads to end once
// their sockets are shut down. Each of them may still be finishing a bounded write.
constexpr std::chrono::milliseconds CONNECTION_THREADS_BOUND{10000};

// Threads that help the calling thread write a line to every control connection.
constexpr int FAN_OUT_HELPERS = 4;

void LowerThreadPriority() {
#ifdef _WIN32
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
#else
  // Best effort: the nice value of this thread alone.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
#endif
}

// A failure in one effect of a change must not keep the later ones from running.
template <typename Effect>
void RunEffect(const char* what, Effect&& effect) {
  try {
    effect();
  } catch (const std::exception& e) {
    NET_LOG(LOG_ERROR, "%s failed: %s", what, e.what());
  }
}

}  // namespace

NetworkManager& NetworkManager::GetInstance() {
  static NetworkManager instance;
  return instance;
}

NetworkManager::NetworkManager() : NetworkManager(Options{}) {}

NetworkManager::NetworkManager(Options options)
    : clock(options.clock ? std::move(options.clock) : [] { return Clock::now(); }),
      sap(WithBuiltInSap(std::move(options.sap))),
      greetingConfigRead(std::move(options.greetingConfigRead)),
      serversStarted(std::move(options.serversStarted)),
      connectionEnding(std::move(options.connectionEnding)),
      sapAnnouncePause(options.sapAnnouncePause),
      config(LoadSettings()) {}

NetworkManager::SapHooks NetworkManager::WithBuiltInSap(SapHooks hooks) {
  if (!hooks.startListener) hooks.startListener = [this] { StartSapListener(); };
  if (!hooks.restartListener) hooks.restartListener = [this] { RestartSapListener(); };
  if (!hooks.stopListener) hooks.stopListener = [this] { StopSapListener(); };
  if (!hooks.announcerThread) hooks.announcerThread = [this] { SapAnnouncerThread(); };
  if (!hooks.broadcastStreamDeletion) {
    hooks.broadcastStreamDeletion = [this](const AppConfig& oldConfig, const std::string& interfaceIp) {
      BroadcastStreamDeletion(oldConfig, interfaceIp);
    };
  }
  return hooks;
}

NetworkManager::~NetworkManager() {
  Stop();
  WaitForConnectionThreads(CONNECTION_THREADS_BOUND);
}

AppConfig NetworkManager::GetConfig() const {
  std::lock_guard lock(configMutex);
  return config;
}

void NetworkManager::Start() {
  if (running.exchange(true)) return;
  NET_LOG(LOG_INFO, "NetworkManager starting...");
  InitDeviceName();
  ioContext.restart();
  workGuard = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      ioContext.get_executor());
  ioThread = std::thread([this] {
    LowerThreadPriority();
    for (;;) {
      try {
        ioContext.run();
        return;
      } catch (const std::exception& e) {
        NET_LOG(LOG_ERROR, "I/O thread error: %s", e.what());
      }
    }
  });
  RunEffect("Starting the SAP listener", sap.startListener);
  fanOut.Start(FAN_OUT_HELPERS);
  tcpServerThread = std::thread([this] { TcpServerThread(); });
  sapAnnouncerThread = std::thread(sap.announcerThread);

  if (serversStarted) serversStarted();
  // Read under the update lock: a claim stored before has joined its own groups
  // already, and one stored after waits, so its base is never replaced by an
  // older one read here.
  std::lock_guard update(updateMutex);
  const AppConfig cfg = GetConfig();
  if (std::strcmp(cfg.NetRole, "owned") == 0 && cfg.McastBase[0] != '\0' &&
      std::strcmp(cfg.McastBase, "0.0.0.0") != 0) {
    NET_LOG(LOG_INFO, "Restoring multicast subscriptions for role 'owned', base: %s", cfg.McastBase);
    UpdateAudioMulticastGroups(cfg.McastBase, cfg.InputChannels);
  }
}

void NetworkManager::Stop() {
  if (!running.load()) return;
  NET_LOG(LOG_INFO, "NetworkManager stopping...");
  running.store(false);
  {
    std::lock_guard lock(acceptorMutex);
    if (acceptor) {
      // Wakes the server thread; that thread closes the acceptor itself.
#ifdef _WIN32
      ::shutdown(acceptor->native_handle(), SD_BOTH);
#else
      ::shutdown(acceptor->native_handle(), SHUT_RDWR);
#endif
    }
  }
  {
    std::lock_guard lock(sessionsMutex);
    for (const auto& connection : sessions) {
      if (connection) connection->Shutdown();
    }
    sessions.clear();
  }
  if (tcpServerThread.joinable()) tcpServerThread.join();
  // The connections end on their shut-down sockets; an owner's connection gives
  // up the role through UpdateConfig on its way out.
  WaitForConnectionThreads(CONNECTION_THREADS_BOUND);
  fanOut.Stop();

  if (workGuard) workGuard->reset();
  ioContext.stop();
  if (ioThread.joinable()) ioThread.join();
  workGuard.reset();
  RunEffect("Stopping the SAP listener", sap.stopListener);
  if (sapAnnouncerThread.joinable()) sapAnnouncerThread.join();

  {
    std::lock_guard update(updateMutex);
    LeaveAllMulticastGroups();
    std::lock_guard lock(configMutex);
    if (std::strcmp(config.NetRole, "owned") == 0) {
      NET_LOG(LOG_INFO, "Resetting network role from 'owned' to 'free' on shutdown.");
      SetTextField(config.NetRole, "free");
      SetTextField(config.Owner, "");
      SetTextField(config.ManagerName, "");
      SetTextField(config.McastBase, "");
      SaveSettings(config);
    }
  }
  NET_LOG(LOG_INFO, "NetworkManager stopped completely.");
}

void NetworkManager::UpdateConfig(const std::function<bool(AppConfig&)>& callback) {
  // Held to the end, so that the effects of two updates never interleave and
  // what is saved, joined and sent belongs to the latest stored configuration.
  std::lock_guard update(updateMutex);
  AppConfig oldConfig;
  AppConfig newConfig;
  {
    std::lock_guard lock(configMutex);
    oldConfig = config;
    newConfig = config;
    if (!callback(newConfig)) return;
    config = newConfig;
  }
  const ConfigChanges changes = CompareConfigs(oldConfig, newConfig);
  NET_LOG(LOG_INFO, "Configuration updated.");

  if (changes.streamDescription && oldConfig.TxEnable && oldConfig.McastBase[0] != '\0') {
    NET_LOG(LOG_INFO, "SAP stream parameters changed. Broadcasting deletion packet for old stream.");
    RunEffect("Stream deletion", [&] {
      const std::string oldInterface = ResolveInterfaceIp(oldConfig.InterfaceIP);
      sap.broadcastStreamDeletion(oldConfig, oldInterface);
    });
  }
  if (changes.interface) RunEffect("Restarting the SAP listener", sap.restartListener);

  const bool ownedNow = IsOwnedWithBase(newConfig);
  const bool ownedBefore = IsOwnedWithBase(oldConfig);
  if (ownedNow && (!ownedBefore || changes.receiveGroups)) {
    RunEffect("Joining receive groups",
              [&] { UpdateAudioMulticastGroups(newConfig.McastBase, newConfig.InputChannels); });
  } else if (!ownedNow && ownedBefore) {
    RunEffect("Leaving receive groups", [&] { LeaveAllMulticastGroups(); });
  }

  RunEffect("Saving the settings", [&] { SaveSettings(newConfig); });
  if (changes.critical) {
    NET_LOG(LOG_INFO, "Critical audio settings changed. Signaling Driver Reset.");
    RunEffect("Signalling the driver", [] { SignalConfigChanged(); });
  } else {
    NET_LOG(LOG_INFO, "Non-critical settings changed. Skipping Driver Reset.");
  }
  if (changes.networkBuffer)
    RunEffect("Sending the network buffer size", [this] { BroadcastBufferAdjust(); });
  RunEffect("Sending the status object", [this] { BroadcastModelInfo(); });
}

void NetworkManager::WaitForConnectionThreads(std::chrono::milliseconds bound) {
  std::unique_lock lock(connectionThreadsMutex);
  if (!connectionThreadsDone.wait_for(lock, bound, [this] { return connectionThreads == 0; })) {
    NET_LOG(LOG_WARN, "%d control connection threads still running after %d ms.", connectionThreads,
            static_cast<int>(bound.count()));
  }
}
