#pragma once
// IPv4 address texts as the system's socket library reads them, in network
// byte order.

#include <cstdint>
#include <optional>
#include <string>

// inet_addr: "0.0.0.0" gives 0; a text that is no address (the empty text
// included) gives INADDR_NONE, 0xFFFFFFFF.
std::uint32_t InetAddr(const std::string& text);

// inet_pton for IPv4: only the four-part dotted form; nothing for anything else.
std::optional<std::uint32_t> InetPton4(const std::string& text);
