#pragma once
// Loads the ASIO driver as an audio host does: on Windows through COM
// (CoCreateInstance of the registered class); on Linux by loading
// libKemvoASIO.so from beside this program and asking its DllGetClassObject
// for the class factory. Also lists the drivers installed under the ASIO key.

#include <memory>
#include <optional>
#include <string>

#include "iasio/IASIO.h"

class LoadedAsioDriver {
 public:
  // The driver object with one reference, or none with the reason in error.
  static std::unique_ptr<LoadedAsioDriver> Load(std::string* error);
  ~LoadedAsioDriver();
  LoadedAsioDriver(const LoadedAsioDriver&) = delete;
  LoadedAsioDriver& operator=(const LoadedAsioDriver&) = delete;

  IASIO& driver() { return *driver_; }
  // Releases the object; the count that Release gave.
  std::uint32_t Release();
  // The library's DllCanUnloadNow: true when it says S_OK.
  bool CanUnloadNow() const;

 private:
  LoadedAsioDriver() = default;

  IASIO* driver_ = nullptr;
  void* library_ = nullptr;  // Linux: the dlopen handle
  bool comInitialised_ = false;
};

// One line per installed driver: "<name>: CLSID <id>, <description>".
std::string InstalledDriversText();
