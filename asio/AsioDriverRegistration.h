#pragma once
// What makes the driver findable: the COM class key with the module's path
// (HKEY_CLASSES_ROOT\CLSID\{id}) and the driver's entry under the machine's
// ASIO key (HKEY_LOCAL_MACHINE\SOFTWARE\ASIO\<registry name>), whose subkeys
// hosts list as the installed ASIO drivers.

#include <optional>
#include <string>
#include <vector>

#include "iasio/ComUnknown.h"

inline constexpr const char* ASIO_DRIVERS_KEY = "SOFTWARE\\ASIO";

#ifdef _WIN32
inline constexpr const char* DRIVER_FILE_NAME = "KemvoASIO.dll";
#else
inline constexpr const char* DRIVER_FILE_NAME = "libKemvoASIO.so";
#endif

struct AsioDriverIdentity {
  com::GUID clsid{};
  std::string fileName;      // the name the module file must have
  std::string registryName;  // the subkey under the ASIO key
  std::string description;
  std::string threadingModel;
};

// Results of the two operations; anything but Ok fails the export.
enum class RegistrationResult : int {
  Ok = 0,
  WrongFileName = -101,  // the module file is not named identity.fileName
  NoModulePath = -102,
  WriteFailed = -105,  // a key or value could not be written or removed
};

// modulePath: the full path of the loaded module; none when it is unknown.
// A class key that already names this module is left alone; one that names
// another is written anew. The driver's ASIO entry is always written anew.
RegistrationResult RegisterAsioDriver(const std::optional<std::string>& modulePath,
                                      const AsioDriverIdentity& identity);
// Removes both keys where they exist; removing nothing is no failure.
RegistrationResult UnregisterAsioDriver(const std::optional<std::string>& modulePath,
                                        const AsioDriverIdentity& identity);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, as the registry shows ids.
std::string ClassIdText(const com::GUID& id);

// The drivers listed under the ASIO key: each subkey's name with its CLSID and
// Description values, in no particular order.
struct InstalledAsioDriver {
  std::string name;
  std::string clsid;
  std::string description;
};
std::vector<InstalledAsioDriver> InstalledAsioDrivers();
