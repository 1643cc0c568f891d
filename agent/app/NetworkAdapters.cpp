/*
 * Reduces the system's adapter list to pairs of name and address. Query and selection are
 * separate, so the filter also works on a prepared list.
 */
#include "NetworkAdapters.h"

namespace kemvo {

std::vector<NetworkAdapter> SelectAdapters(const platform::AdapterList& list) {
  std::vector<NetworkAdapter> adapters;
  if (list.error != 0) return adapters;
  for (const platform::AdapterInfo& adapter : list.adapters) {
    // Without the test for an empty list, front() below would be undefined.
    if (adapter.status != platform::OperStatus::Up || adapter.type == platform::AdapterType::Loopback ||
        adapter.unicast.empty())
      continue;
    adapters.push_back(
        {adapter.friendlyName.empty() ? "Unknown" : adapter.friendlyName, adapter.unicast.front().Text()});
  }
  return adapters;
}

std::vector<NetworkAdapter> EnumerateAdapters() { return SelectAdapters(platform::QueryIpv4Adapters()); }

}  // namespace kemvo
