#pragma once
// The interfaces wendrix-host binds when none is named.

#include <string>
#include <vector>

namespace wendrix::host {

// Every Ethernet-type interface of this network namespace that is up, loopback excluded.
std::vector<std::string> UpEthernetInterfaces();

}  // namespace wendrix::host
