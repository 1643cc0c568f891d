#pragma once
// The IPv4 adapters that the configuration panel names the agent's interface by.

#include <string>
#include <vector>

#include "platform/Adapters.h"

namespace kemvo {

struct NetworkAdapter {
  std::string name;  // the friendly name in UTF-8; "Unknown" when it has none
  std::string ip;    // its first unicast IPv4 address, dotted
};

// Every adapter that is up, is not the loopback and has a unicast IPv4 address,
// in the system's order; empty when the query fails. Wireless and other
// non-Ethernet adapters are listed like any other.
std::vector<NetworkAdapter> EnumerateAdapters();

// The same choice over a list already queried.
std::vector<NetworkAdapter> SelectAdapters(const platform::AdapterList& list);

}  // namespace kemvo
