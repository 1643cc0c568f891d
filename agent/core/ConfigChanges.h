#pragma once
// What an accepted configuration change touches.

struct AppConfig;

struct ConfigChanges {
  bool networkBuffer = false;      // RemoteBufferSize: tell the managers ("bufferAdjust")
  bool interface = false;          // InterfaceIP: restart the SAP listener
  bool streamDescription = false;  // the announced output streams: withdraw the old ones
  bool critical = false;           // what the ASIO driver reads: signal it
  bool receiveGroups = false;      // interface, base or input channels of the receive groups
};

ConfigChanges CompareConfigs(const AppConfig& before, const AppConfig& after);

// Owned with a base, in the sense of the receive groups ("0.0.0.0" counts as a base here).
bool IsOwnedWithBase(const AppConfig& cfg);
