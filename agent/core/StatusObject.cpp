/*
 * Builds the status JSON from the sample rate, owner, role and device name; the other fields are
 * fixed texts.
 */
#include "StatusObject.h"

#include "AppConfig.h"

nlohmann::json BuildStatusObject(const AppConfig& cfg, const std::string& deviceName) {
  nlohmann::json details = {
      {"dspsrate", cfg.SampleRate == 96000 ? "96k" : "48k"},
      {"gainrole_status", "n.a."},
      {"manager", std::string(cfg.Owner)},
      {"model", "aes67driver"},
      {"modelspecific", {{"type", "WIN"}}},
      {"name", deviceName},
      {"role_status", std::string(cfg.NetRole)},
      {"serialno", "001234"},
      {"version", "1.0"},
  };
  // One key and value pair in double braces becomes an object with the single member "modelid".
  return {{"modelid", details}};
}
