/*
 * Turns JSON into one-line text; dump escapes line feeds inside strings, so framing holds.
 */
#include "JsonLine.h"

std::string SerializeJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string SerializeLine(const nlohmann::json& value) { return SerializeJson(value) + "\n"; }
