#pragma once
// One agent per logon session: the agent holds the mutex
// "Local\KemvoAgent_Instance" while it runs; the ASIO driver tests whether the
// name exists to know whether an agent runs.

#include <string>

#include "platform/Handle.h"

namespace kemvo {

inline constexpr const char* AGENT_INSTANCE_MUTEX = "Local\\KemvoAgent_Instance";

struct InstanceClaim {
  // Another agent holds the name: it exists, or it exists where this process
  // may not open it (it was made in another security context).
  bool anotherAgent = false;
  // The mutex, owned by the calling thread; empty when another agent runs or the
  // creation failed (which still lets this agent run).
  platform::OwnedHandle mutex;
};

// Creates the mutex, owned and open to any process of the session.
InstanceClaim ClaimSingleInstance(const std::string& name);

// Gives the name back for the next agent: releases and closes the mutex.
void ReleaseSingleInstance(InstanceClaim& claim);

}  // namespace kemvo
