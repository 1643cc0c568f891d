// The driver file's entry points: the class object for CLSID_AsioTavrel, the
// unload question, the two registration exports, and the process detach that
// gives the shared driver state's slot back.

#include "AgentLauncher.h"
#include "AsioDriverRegistration.h"
#include "AsioTavrel.h"
#include "ClassFactory.h"
#include "iasio/ComServer.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <atomic>
#endif

namespace {

const AsioDriverIdentity& DriverIdentity() {
  static const AsioDriverIdentity identity{CLSID_AsioTavrel, DRIVER_FILE_NAME, "KemvoASIO Driver",
                                           "KemvoASIO Driver", "Apartment"};
  return identity;
}

com::HRESULT RegistrationAnswer(RegistrationResult result) {
  return result == RegistrationResult::Ok ? com::HRESULT_OK : com::HRESULT_REGISTRATION_FAILED;
}

}  // namespace

extern "C" KEMVO_EXPORT com::HRESULT KEMVO_COM_CALL DllGetClassObject(const com::GUID& clsid,
                                                                      const com::GUID& iid, void** object) {
  return GetClassObject({CLSID_AsioTavrel, &AsioTavrel::CreateInstance}, clsid, iid, object);
}

extern "C" KEMVO_EXPORT com::HRESULT KEMVO_COM_CALL DllCanUnloadNow() {
  return ComServerInUse() ? com::HRESULT_FALSE : com::HRESULT_OK;
}

extern "C" KEMVO_EXPORT com::HRESULT KEMVO_COM_CALL DllRegisterServer() {
  return RegistrationAnswer(RegisterAsioDriver(DriverModulePath(), DriverIdentity()));
}

extern "C" KEMVO_EXPORT com::HRESULT KEMVO_COM_CALL DllUnregisterServer() {
  return RegistrationAnswer(UnregisterAsioDriver(DriverModulePath(), DriverIdentity()));
}

#ifdef _WIN32

// At process exit (reserved set) the other threads are gone and the loader
// lock is held: the slot is not given back there but reclaimed once the
// process has ended. At FreeLibrary it is given back.
BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) DetachAsioTavrelProcessState();
  return TRUE;
}

#else

namespace {

// At dlclose the library's static objects are destroyed after its destructor
// functions; at exit they are destroyed first, by the exit handlers, and the
// OS layer the detach needs may be gone. This object's end tells the two apart.
std::atomic<bool> g_staticsDestroyed{false};
struct StaticsDestroyedMark {
  ~StaticsDestroyedMark() { g_staticsDestroyed = true; }
} const g_staticsDestroyedMark;

__attribute__((destructor)) void UnloadDriver() {
  if (!g_staticsDestroyed) DetachAsioTavrelProcessState();
}

}  // namespace

#endif
