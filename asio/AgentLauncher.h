#pragma once
// The driver's side of the agent program: the constructor's probe, which
// starts the agent from the driver's own folder when it does not run, and
// controlPanel, which asks a running agent for its configuration window
// (WM_COMMAND ID_TRAY_CONFIGURE posted to its hidden window). Neither keeps
// state between calls, and neither fails towards the host.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "AsioTavrelServices.h"

inline constexpr std::uint64_t ID_TRAY_CONFIGURE = 1003;

#ifdef _WIN32
inline constexpr const char* AGENT_PROGRAM_FILE = "Kemvo_Agent.exe";
#else
inline constexpr const char* AGENT_PROGRAM_FILE = "kemvo-agent";
#endif

// The agent's names; tests under Windows, where names are not moved under a
// test root, give names of their own.
struct AgentNames {
  std::string instanceMutex = "Local\\KemvoAgent_Instance";
  std::string windowClass = "KemvoAgentClass";
  std::string programFile = AGENT_PROGRAM_FILE;
};

// The full path of the driver's own module file; none when it cannot be found.
using ModulePathFunction = std::function<std::optional<std::string>()>;
std::optional<std::string> DriverModulePath();

class AgentLauncher final : public AgentStarter {
 public:
  AgentLauncher(LogFunction log, ModulePathFunction modulePath = &DriverModulePath, AgentNames names = {});

  void EnsureRunning() override;
  void OpenControlPanel() override;

 private:
  // The agent beside the driver's module file; none when the module is not
  // found (logged when logMissingModule) or its path holds no separator.
  std::optional<std::string> AgentPath(bool logMissingModule) const;

  LogFunction log_;
  ModulePathFunction modulePath_;
  AgentNames names_;
};
