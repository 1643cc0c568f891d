#pragma once
// The status object "modelid": the hello of every control connection and the
// broadcast after every accepted configuration change.

#include <nlohmann/json.hpp>
#include <string>

struct AppConfig;

nlohmann::json BuildStatusObject(const AppConfig& cfg, const std::string& deviceName);
