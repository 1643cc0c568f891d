#pragma once
// The driver's read of the settings key that the agent writes: seven of its
// values, each taken only when it fits the buffer the driver reads it into.

#include "AsioTavrelServices.h"

inline constexpr const char* DRIVER_SETTINGS_KEY = "Software\\Tavrel Audio\\Kemvo ASIO Driver";

// Numbers are read into 4 bytes (a shorter value is zero-extended), texts into
// 256 bytes, ending at their first NUL or cut to 255 characters. The stored
// type is not looked at.
StoredDriverValues ReadStoredDriverValues();

class SettingsStoreSource final : public DriverSettingsSource {
 public:
  StoredDriverValues Read() override { return ReadStoredDriverValues(); }
};
