#include "Host.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DeviceEndpoint.h"
#include "DeviceServer.h"
#include "DriverEntry.h"
#include "HostLog.h"
#include "Interfaces.h"
#include "kplat/model/Adapter.h"
#include "kplat/model/Driver.h"
#include "kplat/model/PacketAdapter.h"
#include "kplat/model/Session.h"
#include "platform/StandInPaths.h"

namespace wendrix::host {
namespace {

// SIGTERM and SIGINT arrive through a descriptor; every thread started after
// this has them blocked, so none is interrupted in the middle of a request.
int TakeOverStopSignals() {
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &stopping, SFD_CLOEXEC);
}

void WaitForStop(int signals) {
  signalfd_siginfo info{};
  while (read(signals, &info, sizeof(info)) != sizeof(info)) {
  }
  HostLog(std::string("stopping on ") + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
}

// The adapters of the interfaces, opened before the driver sees any.
std::vector<std::unique_ptr<kplat::model::PacketAdapter>> OpenAdapters(const std::vector<std::string>& names,
                                                                       std::string* error) {
  std::vector<std::unique_ptr<kplat::model::PacketAdapter>> adapters;
  for (const std::string& name : names) {
    auto adapter = kplat::model::PacketAdapter::Open(name, error);
    if (!adapter) return {};
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

}  // namespace

ExitCode RunHost(const HostOptions& options) {
  OpenHostLog();
  const std::vector<std::string> names =
      options.interfaces.empty() ? UpEthernetInterfaces() : options.interfaces;
  if (names.empty()) {
    HostLog("no interface to bind: no Ethernet interface is up here, and none was named with --interface");
    return EXIT_NO_INTERFACE;
  }
  const int signals = TakeOverStopSignals();
  DeviceEndpoint endpoint;
  std::string error;
  if (const ExitCode claimed = endpoint.Claim(platform::DeviceFolder(), &error); claimed != EXIT_OK) {
    HostLog(error);
    return claimed;
  }
  kplat::model::Options model;
  model.clock = kplat::model::ClockMode::Real;
  model.work = kplat::model::WorkMode::Thread;
  // One worker: SAP records are applied in the order they came off the wire, so
  // a device's streams enter the table, and take their places in the ring's
  // slots, in the order it announces them.
  model.workerThreads = 1;
  kplat::model::Session session(model);
  auto adapters = OpenAdapters(names, &error);
  if (adapters.empty()) {
    HostLog("no interface to bind: " + error);
    return EXIT_NO_INTERFACE;
  }
  const kplat::NTSTATUS loaded = kplat::model::LoadDriver(&DriverEntry);
  if (loaded < 0) {
    char status[16];
    std::snprintf(status, sizeof(status), "0x%08X", static_cast<unsigned>(loaded));
    HostLog(std::string("the driver did not load: ") + status);
    adapters.clear();
    return EXIT_DRIVER_FAILED;
  }
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    if (adapters[i]->Adapter().Bind() != 0) HostLog("the driver did not bind " + names[i]);
  }
  kplat::model::IndicateBindsComplete();
  {
    DeviceServer server(endpoint.ListeningSocket());
    HostLog("serving " + endpoint.SocketPath() + " on " + std::to_string(adapters.size()) + " interface(s)");
    WaitForStop(signals);
  }
  adapters.clear();
  kplat::model::UnloadDriver();
  close(signals);
  CloseHostLog();
  return EXIT_OK;
}

}  // namespace wendrix::host
