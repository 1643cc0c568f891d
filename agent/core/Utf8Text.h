#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The longest start of text that fits in maxBytes and does not end inside a
// UTF-8 character: texts cut to a fixed field later go into JSON, which must not
// receive half a character.
std::string TruncateUtf8(std::string_view text, std::size_t maxBytes);

// Whether text is well-formed UTF-8 (no stray or missing continuation bytes, no
// overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);
