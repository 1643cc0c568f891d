#pragma once
// Reading numbers out of the texts that managers send.

#include <optional>
#include <string_view>

// The text's leading decimal integer as strtol reads it: leading white space and
// a sign are allowed and characters after the digits are ignored. Nothing when
// no digit follows or the value does not fit an int.
std::optional<int> ParseLeadingInt(std::string_view text);
