// The creation function that the class factory calls, and the real
// collaborators of a driver object in a host process.

#include <chrono>
#include <new>
#include <thread>

#include "AgentLauncher.h"
#include "AsioTavrel.h"
#include "AsioTavrelTransport.h"
#include "DriverLog.h"
#include "DriverSettingsStore.h"
#include "SystemDiagnostics.h"

namespace {

class SystemAdapters final : public AdapterSource {
 public:
  platform::AdapterList Ipv4Adapters() override { return platform::QueryIpv4Adapters(); }
};

class SystemClock final : public DriverClock {
 public:
  void SleepMs(std::uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// One per process, as the section's slot is. The slot is given back by
// DetachAsioTavrelProcessState (library unload) or at the latest at exit.
SharedDriverStateView& ProcessSharedState() {
  static SharedDriverStateView view;
  return view;
}

std::shared_ptr<TransportDeviceAccess> ProcessTransport() {
  static TransportDevice device(ProcessSharedState());
  static const auto access = std::make_shared<TransportDeviceAccess>(device, ProcessSharedState());
  return access;
}

}  // namespace

ComObject* AsioTavrel::CreateInstance(com::IUnknown* outer, com::HRESULT*) {
  // Without a slot (no control device yet, or two other host processes) the
  // object is made all the same: its requests fail and init says why in the
  // log. The next creation tries again, the service start included.
  ProcessSharedState().Attach();
  AsioTavrelServices services;
  services.device = ProcessTransport();
  services.transport = ProcessTransport();
  services.settings = std::make_shared<SettingsStoreSource>();
  services.adapters = std::make_shared<SystemAdapters>();
  services.agent = std::make_shared<AgentLauncher>(&WriteLog);
  services.diagnostics = std::make_shared<SystemDiagnosticsBlock>(&WriteLog);
  services.clock = std::make_shared<SystemClock>();
  services.log = &WriteLog;
  return new (std::nothrow) AsioTavrel(std::move(services), outer);
}

void DetachAsioTavrelProcessState() { ProcessSharedState().Detach(); }
