/*
 * Derives a stream id from an IPv4 address text.
 */
#include "StreamAddress.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#endif

int LastOctet(const std::string& address) {
  return static_cast<int>(ntohl(inet_addr(address.c_str())) & 0xFFu);
}
