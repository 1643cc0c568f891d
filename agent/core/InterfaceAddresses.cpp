/*
 * Finds out how the agent names itself and which local IPv4 addresses it can use. InitDeviceName
 * fills the device name in both its narrow and its wide form, with a fixed default when the system
 * gives none. The interface address is the configured one or, if that is left open, the one the
 * system would choose for outgoing traffic. The list of wired addresses comes straight from the
 * adapter query.
 */
#include <boost/asio/ip/udp.hpp>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "NetLog.h"
#include "NetworkManager.h"
#include "platform/Adapters.h"

namespace {

const char* const DEFAULT_DEVICE_NAME = "Kemvo-Agent";
// Any public unicast address reached by the default route serves: a UDP socket
// connected to it sends nothing, the system only picks the local address.
const char* const ROUTE_PROBE_ADDRESS = "8.8.8.8";
const char* const ROUTE_PROBE_SERVICE = "53";
// The computer name fits 15 characters, as the NetBIOS name does.
constexpr std::size_t COMPUTER_NAME_CHARS = 15;

}  // namespace

void NetworkManager::InitDeviceName() {
#ifdef _WIN32
  wchar_t buffer[COMPUTER_NAME_CHARS + 1] = {};
  // Passed in as the room including the terminator; on success it comes back as the length without
  // it.
  DWORD size = COMPUTER_NAME_CHARS + 1;
  if (GetComputerNameW(buffer, &size)) {
    deviceNameW.assign(buffer, size);
  } else {
    NET_LOG(LOG_WARN, "Failed to get computer name, defaulting to Kemvo-Agent");
    deviceNameW = L"Kemvo-Agent";
  }
  // With -1 as the length, the count includes the terminating NUL: a name of 5 ASCII letters needs
  // 6 bytes.
  const int needed = WideCharToMultiByte(CP_UTF8, 0, deviceNameW.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) {
    deviceName = DEFAULT_DEVICE_NAME;
    return;
  }
  std::string utf8(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, deviceNameW.c_str(), -1, utf8.data(), needed, nullptr, nullptr);
  // Assigned through c_str so that the NUL counted above does not become part of the name.
  deviceName = utf8.c_str();
#else
  // Linux stand-in of the computer name: the host name, within the same length.
  char buffer[256] = {};
  // One byte less than the buffer is offered, so its last byte stays zero and ends the text even
  // if the name was cut. A name of more than 15 bytes is replaced by the default, not shortened.
  if (gethostname(buffer, sizeof(buffer) - 1) == 0 && buffer[0] != '\0' &&
      std::strlen(buffer) <= COMPUTER_NAME_CHARS) {
    deviceName = buffer;
  } else {
    NET_LOG(LOG_WARN, "Failed to get computer name, defaulting to Kemvo-Agent");
    deviceName = DEFAULT_DEVICE_NAME;
  }
  deviceNameW.assign(deviceName.begin(), deviceName.end());
#endif
}

std::string NetworkManager::ResolveInterfaceIp(const std::string& configured) {
  if (!configured.empty() && configured != "0.0.0.0") return configured;
  try {
    namespace ip = boost::asio::ip;
    boost::asio::io_context probeContext;
    ip::udp::resolver resolver(probeContext);
    const auto endpoints =
        resolver.resolve(ip::udp::v4(), ROUTE_PROBE_ADDRESS, ROUTE_PROBE_SERVICE,
                         ip::resolver_base::numeric_host | ip::resolver_base::numeric_service);
    if (endpoints.empty()) return "127.0.0.1";
    ip::udp::socket probe(probeContext);
    // Throws when there is no route, for example without a network; the result is then the
    // loopback address.
    probe.connect(endpoints.begin()->endpoint());
    return probe.local_endpoint().address().to_string();
  } catch (const std::exception&) {
    NET_LOG(LOG_WARN, "Failed to resolve local IP via UDP connect fallback.");
    return "127.0.0.1";
  }
}

std::string NetworkManager::GetInterfaceIp() const {
  std::string configured;
  {
    // Held only for the copy, so that the probe's system calls do not keep others waiting for the
    // configuration.
    std::lock_guard lock(configMutex);
    configured = config.InterfaceIP;
  }
  return ResolveInterfaceIp(configured);
}

// A failed query gives an empty list, which callers cannot tell from a machine without wired
// adapters.
std::vector<std::string> NetworkManager::ListWiredInterfaceIps() {
  const platform::AdapterList list = platform::QueryIpv4Adapters();
  if (list.error != 0) {
    NET_LOG(LOG_WARN, "GetAdaptersAddresses failed: %lu", static_cast<unsigned long>(list.error));
    return {};
  }
  std::vector<std::string> addresses;
  for (const auto& adapter : list.adapters) {
    if (adapter.status != platform::OperStatus::Up || adapter.type != platform::AdapterType::Ethernet)
      continue;
    // An adapter with several addresses contributes all of them, in the order of the query.
    for (const auto& address : adapter.unicast) addresses.push_back(address.Text());
  }
  return addresses;
}
