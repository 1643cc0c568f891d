#pragma once
// Serialisation of the control protocol's messages: one compact JSON value per
// line, members in ascending byte order of their names, non-ASCII unescaped.

#include <nlohmann/json.hpp>
#include <string>

// Compact text of a value. Bytes that are not valid UTF-8 (a peer's text quoted
// in a parse error, for example) become U+FFFD instead of making the whole
// message unserialisable.
std::string SerializeJson(const nlohmann::json& value);

// The same text followed by the line end "\n".
std::string SerializeLine(const nlohmann::json& value);
