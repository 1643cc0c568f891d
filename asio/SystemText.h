#pragma once
// Texts that come from the system (adapter and product names, SSIDs, paths)
// go into the log as data: always through "%s", with control characters
// written as \xHH so that a name cannot break a line or forge one.

#include <string>
#include <string_view>

std::string EscapeControlCharacters(std::string_view text);
