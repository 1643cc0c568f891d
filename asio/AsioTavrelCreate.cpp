// The creation function that the class factory calls, and the real
// collaborators of a driver object in a host process.

#include <chrono>
#include <thread>

#include "AsioTavrel.h"
#include "AsioTavrelTransport.h"
#include "DriverLog.h"
#include "DriverSettingsStore.h"

namespace {

class SystemAdapters final : public AdapterSource {
 public:
  platform::AdapterList Ipv4Adapters() override { return platform::QueryIpv4Adapters(); }
};

class SystemClock final : public DriverClock {
 public:
  void SleepMs(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// The agent's start and its configuration window, and the diagnostics block,
// come with their own parts of the driver; until then a driver object starts
// no program and writes no diagnostics.
class NoAgentStarter final : public AgentStarter {
 public:
  void EnsureRunning() override {}
  void OpenControlPanel() override {}
};

class NoDiagnostics final : public SystemDiagnostics {
 public:
  void Run() override {}
};

// One per process, as the section's slot is. Never destroyed at exit, where
// the OS layer's own state may be gone already: the slot is given back by
// DetachAsioTavrelProcessState, or reclaimed once the process has ended.
SharedDriverStateView& ProcessSharedState() {
  static SharedDriverStateView* const view = new SharedDriverStateView;
  return *view;
}

std::shared_ptr<TransportDeviceAccess> ProcessTransport() {
  static TransportDevice device(ProcessSharedState());
  static const auto access = std::make_shared<TransportDeviceAccess>(device, ProcessSharedState());
  return access;
}

}  // namespace

IASIO* CreateAsioTavrel() {
  // Without a slot (no control device yet, or two other host processes) the
  // object is made all the same: its requests fail and init says why in the
  // log. The next creation tries again, the service start included.
  ProcessSharedState().Attach();
  AsioTavrelServices services;
  services.device = ProcessTransport();
  services.transport = ProcessTransport();
  services.settings = std::make_shared<SettingsStoreSource>();
  services.adapters = std::make_shared<SystemAdapters>();
  services.agent = std::make_shared<NoAgentStarter>();
  services.diagnostics = std::make_shared<NoDiagnostics>();
  services.clock = std::make_shared<SystemClock>();
  services.log = &WriteLog;
  return new AsioTavrel(std::move(services));
}

void DetachAsioTavrelProcessState() { ProcessSharedState().Detach(); }
