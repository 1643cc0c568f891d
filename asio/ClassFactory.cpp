/*
 * Answers a COM client's request for the server's one class. GetClassObject checks the ids and
 * returns a factory, whose CreateInstance makes the object through the entry's function and asks
 * it for the wanted interface. A factory counts its own references and deletes itself at the last
 * Release.
 */
#include "ClassFactory.h"

#include <new>

ClassFactory::ClassFactory(CreateObjectFunction create) : create_(create) { LockComServer(true); }

// A factory keeps the server loaded as an object does.
ClassFactory::~ClassFactory() { LockComServer(false); }

com::HRESULT ClassFactory::QueryInterface(const com::GUID& iid, void** object) {
  if (object == nullptr) return com::HRESULT_POINTER;
  if (iid == com::IID_IUnknown || iid == com::IID_IClassFactory) {
    *object = static_cast<com::IClassFactory*>(this);
    AddRef();
    return com::HRESULT_OK;
  }
  *object = nullptr;
  return com::HRESULT_NOINTERFACE;
}

std::uint32_t ClassFactory::AddRef() { return references_.fetch_add(1) + 1; }

std::uint32_t ClassFactory::Release() {
  // The new count goes into a local because references_ no longer exists once the object has
  // deleted itself.
  const std::uint32_t left = references_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

com::HRESULT ClassFactory::CreateInstance(com::IUnknown* outer, const com::GUID& iid, void** object) {
  if (object == nullptr) return com::HRESULT_POINTER;
  *object = nullptr;
  if (outer != nullptr && iid != com::IID_IUnknown) return com::HRESULT_NOINTERFACE;
  com::HRESULT created = com::HRESULT_OK;
  ComObject* instance = nullptr;
  // No exception may unwind into the client's frames. What creation throws is
  // a shortage: memory, or a thread that cannot be made.
  try {
    instance = create_(outer, &created);
  } catch (...) {
    return com::HRESULT_OUTOFMEMORY;
  }
  if (instance == nullptr) return com::HRESULT_OUTOFMEMORY;
  const com::HRESULT answer = instance->NonDelegatingQueryInterface(iid, object);
  // Gives up the reference that creation left. After a successful query the client's reference
  // keeps the object alive; after a failed one this release was the last, and the instance goes
  // away.
  instance->NonDelegatingRelease();
  return answer;
}

com::HRESULT ClassFactory::LockServer(std::int32_t lock) {
  LockComServer(lock != 0);
  return com::HRESULT_OK;
}

com::HRESULT GetClassObject(const ComClassEntry& entry, const com::GUID& clsid, const com::GUID& iid,
                            void** object) {
  if (object == nullptr) return com::HRESULT_POINTER;
  *object = nullptr;
  if (iid != com::IID_IUnknown && iid != com::IID_IClassFactory) return com::HRESULT_NOINTERFACE;
  if (clsid != entry.clsid) return com::HRESULT_CLASSNOTAVAILABLE;
  // The reference count starts at 1, and that reference passes to the caller, so no AddRef
  // follows.
  auto* factory = new (std::nothrow) ClassFactory(entry.create);
  if (factory == nullptr) return com::HRESULT_OUTOFMEMORY;
  *object = static_cast<com::IClassFactory*>(factory);
  return com::HRESULT_OK;
}
