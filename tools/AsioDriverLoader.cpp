/*
 * Brings one driver object to life and takes it apart again. Load obtains the object through COM
 * on Windows, and elsewhere through the library's own class factory, and keeps in LoadedAsioDriver
 * what must be undone later. Release gives up the reference without closing the library, so
 * CanUnloadNow can still be asked afterwards; the destructor then closes what remains.
 */
#include "AsioDriverLoader.h"

#include <cstring>
#include <sstream>

#include "AsioDriverRegistration.h"
#include "AsioTavrel.h"
#include "iasio/ComServer.h"

#ifdef _WIN32
#include <objbase.h>
#include <windows.h>
#else
#include <dlfcn.h>

#include "platform/Process.h"
#endif

namespace {

#ifdef _WIN32

DllCanUnloadNowFunction UnloadQuery(void*) {
  HMODULE module = GetModuleHandleA(DRIVER_FILE_NAME);
  return module == nullptr ? nullptr
                           : reinterpret_cast<DllCanUnloadNowFunction>(
                                 reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
}

#else

std::string LibraryPath() {
  const std::string self = platform::ExecutablePath().value_or("");
  // With no slash or no path known, rfind gives npos and npos + 1 is 0, so just the file name
  // remains; "/opt/a/host" gives "/opt/a/" and the name.
  return self.substr(0, self.rfind('/') + 1) + DRIVER_FILE_NAME;
}

DllCanUnloadNowFunction UnloadQuery(void* library) {
  return library == nullptr ? nullptr
                            : reinterpret_cast<DllCanUnloadNowFunction>(::dlsym(library, "DllCanUnloadNow"));
}

#endif

}  // namespace

std::unique_ptr<LoadedAsioDriver> LoadedAsioDriver::Load(std::string* error) {
  // Held from the start, so each early return runs the destructor, which undoes the steps that had
  // succeeded by then.
  std::unique_ptr<LoadedAsioDriver> loaded(new LoadedAsioDriver);
#ifdef _WIN32
  // A host's thread, as most hosts run it: a single-threaded apartment.
  loaded->comInitialised_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  GUID clsid{};
  static_assert(sizeof clsid == sizeof CLSID_AsioTavrel);
  std::memcpy(&clsid, &CLSID_AsioTavrel, sizeof clsid);
  void* object = nullptr;
  // By ASIO custom the class id also serves as the interface id, hence clsid twice.
  const HRESULT created = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &object);
  if (FAILED(created)) {
    std::ostringstream text;
    text << "CoCreateInstance failed: 0x" << std::hex << static_cast<unsigned long>(created);
    *error = text.str();
    return nullptr;
  }
  loaded->driver_ = static_cast<IASIO*>(object);
#else
  const std::string path = LibraryPath();
  loaded->library_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (loaded->library_ == nullptr) {
    *error = std::string("cannot load ") + path + ": " + ::dlerror();
    return nullptr;
  }
  const auto getClassObject =
      reinterpret_cast<DllGetClassObjectFunction>(::dlsym(loaded->library_, "DllGetClassObject"));
  void* factoryObject = nullptr;
  if (getClassObject == nullptr ||
      getClassObject(CLSID_AsioTavrel, com::IID_IClassFactory, &factoryObject) != com::HRESULT_OK) {
    *error = "DllGetClassObject gave no class factory";
    return nullptr;
  }
  auto* factory = static_cast<com::IClassFactory*>(factoryObject);
  void* object = nullptr;
  const com::HRESULT created = factory->CreateInstance(nullptr, CLSID_AsioTavrel, &object);
  factory->Release();
  if (created != com::HRESULT_OK) {
    *error = "the class factory made no driver object";
    return nullptr;
  }
  loaded->driver_ = static_cast<IASIO*>(object);
#endif
  return loaded;
}

std::uint32_t LoadedAsioDriver::Release() {
  IASIO* driver = driver_;
  // Cleared first, so a second call, such as the destructor's after an explicit one, returns 0 and
  // releases nothing twice.
  driver_ = nullptr;
  return driver == nullptr ? 0 : driver->Release();
}

bool LoadedAsioDriver::CanUnloadNow() const {
  const DllCanUnloadNowFunction query = UnloadQuery(library_);
  return query != nullptr && query() == com::HRESULT_OK;
}

LoadedAsioDriver::~LoadedAsioDriver() {
  // The object's code lives in the library, so the object must go before COM or the library does.
  Release();
#ifdef _WIN32
  if (comInitialised_) CoUninitialize();
#else
  if (library_ != nullptr) ::dlclose(library_);
#endif
}

std::string InstalledDriversText() {
  std::ostringstream text;
  for (const InstalledAsioDriver& driver : InstalledAsioDrivers()) {
    text << driver.name << ": CLSID " << driver.clsid << ", " << driver.description << "\n";
  }
  return text.str();
}
