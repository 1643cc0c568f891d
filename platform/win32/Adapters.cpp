/*
 * Takes a snapshot of the machine's IPv4 adapters with GetAdaptersAddresses and copies the API's
 * linked list into plain values. Names become UTF-8 and socket addresses become four octets, so
 * nothing in the result points into the temporary buffer. A failed query gives an empty list with
 * the error code set, while a machine without matching addresses gives an empty list and error 0.
 */
#include "platform/Adapters.h"

// Winsock before the IP helper, which needs its types.
// clang-format off
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>
// clang-format on

#include <cstring>
#include <vector>

namespace platform {
namespace {

std::string Utf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  // The size counts the terminating NUL: "LAN" gives 4, the string is filled with 4 bytes and then
  // cut to 3.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
  result.resize(static_cast<std::size_t>(size - 1));
  return result;
}

bool ToAddress(const SOCKET_ADDRESS& socketAddress, Ipv4Address& address) {
  if (socketAddress.lpSockaddr == nullptr || socketAddress.lpSockaddr->sa_family != AF_INET) return false;
  const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(socketAddress.lpSockaddr);
  std::memcpy(address.octets.data(), &ipv4->sin_addr.s_addr, 4);
  return true;
}

}  // namespace

AdapterList QueryIpv4Adapters() {
  constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                          GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_GATEWAYS;
  AdapterList list;
  ULONG size = 15000;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the calls: ask again while the buffer is short.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // A call that finds the buffer short writes the needed size into size, so the next round
    // allocates that much; four rounds bound the retries.
    buffer.assign(size, 0);
    result = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) {
    list.error = result == ERROR_NO_DATA ? 0 : result;
    return list;
  }
  // The nodes and the strings they point to lie inside buffer, which must therefore stay alive and
  // unresized during the walk.
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    AdapterInfo info;
    info.name = adapter->AdapterName != nullptr ? adapter->AdapterName : "";
    info.description = Utf8(adapter->Description);
    info.friendlyName = Utf8(adapter->FriendlyName);
    info.type = static_cast<AdapterType>(adapter->IfType);
    info.status = static_cast<OperStatus>(adapter->OperStatus);
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      Ipv4Address address;
      if (!ToAddress(unicast->Address, address)) continue;
      address.prefixLength = unicast->OnLinkPrefixLength;
      info.unicast.push_back(address);
    }
    for (auto* gateway = adapter->FirstGatewayAddress; gateway != nullptr; gateway = gateway->Next) {
      Ipv4Address address;
      if (ToAddress(gateway->Address, address)) info.gateways.push_back(address);
    }
    list.adapters.push_back(std::move(info));
  }
  return list;
}

}  // namespace platform
