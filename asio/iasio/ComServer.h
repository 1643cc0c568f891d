#pragma once
// The in-process server as COM sees it: the class factory interface, the
// results the entry points give, and the types of the four exports of the
// driver file (DllGetClassObject, DllCanUnloadNow, DllRegisterServer,
// DllUnregisterServer). Declared here rather than taken from the Windows
// headers so that both builds share one declaration.

#include "iasio/ComUnknown.h"

namespace com {

inline constexpr HRESULT HRESULT_FALSE = 1;
inline constexpr HRESULT HRESULT_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT HRESULT_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT HRESULT_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr HRESULT HRESULT_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
// What the registration exports give when registration fails.
inline constexpr HRESULT HRESULT_REGISTRATION_FAILED = -1;

// {00000001-0000-0000-C000-000000000046}
inline constexpr GUID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0, 0, 0, 0, 0, 0x46}};

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT KEMVO_COM_CALL CreateInstance(IUnknown* outer, const GUID& iid, void** object) = 0;
  virtual HRESULT KEMVO_COM_CALL LockServer(std::int32_t lock) = 0;

 protected:
  ~IClassFactory() = default;
};

}  // namespace com

#ifdef _WIN32
#define KEMVO_EXPORT
#else
#define KEMVO_EXPORT __attribute__((visibility("default")))
#endif

// The entry points' types, for a host that looks them up in the loaded library.
// The Linux library exports them with default visibility and hides the rest.
using DllGetClassObjectFunction = com::HRESULT(KEMVO_COM_CALL*)(const com::GUID&, const com::GUID&, void**);
using DllCanUnloadNowFunction = com::HRESULT(KEMVO_COM_CALL*)();
using DllRegisterServerFunction = com::HRESULT(KEMVO_COM_CALL*)();
