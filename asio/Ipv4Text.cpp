/*
 * Hands address texts to the socket library's two IPv4 parsers.
 */
#include "Ipv4Text.h"

#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

std::uint32_t InetAddr(const std::string& text) { return inet_addr(text.c_str()); }

std::optional<std::uint32_t> InetPton4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  std::uint32_t value = 0;
  static_assert(sizeof(address) == sizeof(value));
  std::memcpy(&value, &address, sizeof value);
  return value;
}
