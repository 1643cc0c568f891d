#pragma once
// The agent's start-up and shutdown, in their fixed order. The program's entry
// point runs it with the defaults; tests change the names and plug in their own
// pieces.

#include <cstdint>
#include <functional>
#include <string>

#include "GuiThreads.h"

class NetworkManager;

namespace kemvo {

// Exit code of an agent that found another one running.
inline constexpr int ANOTHER_AGENT_EXIT_CODE = 1;

struct AgentOptions {
  std::string logName = "KemvoAgent.log";
  std::int64_t logMaxSize = 0x500000;
  std::string instanceName;  // empty: AGENT_INSTANCE_MUTEX
  std::string windowClass;   // empty: AGENT_WINDOW_CLASS
  // Null: the process-wide instance.
  NetworkManager* networkManager = nullptr;
  // The configuration window's thread body; empty while the agent has none.
  GuiThreadBody guiThreadMain;
  // Runs the service-start command after everything else; RunCommand by default.
  std::function<bool(const std::string&)> runCommand;
};

// Starts the agent, runs its message loop and shuts it down. Returns 1 when
// another agent runs, else the message loop's exit code.
int RunAgent(const AgentOptions& options);

}  // namespace kemvo
