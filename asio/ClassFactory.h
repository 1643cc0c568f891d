#pragma once
// The class factory that DllGetClassObject hands out: one per request, for
// the one class the server knows. CreateInstance makes a driver object and
// answers with the object's interface for the asked id.

#include "ComObject.h"

// Makes an object with one reference on its non-delegating side; null (or an
// exception, which the factory catches) without memory.
using CreateObjectFunction = ComObject* (*)(com::IUnknown* outer, com::HRESULT* result);

class ClassFactory final : public com::IClassFactory {
 public:
  explicit ClassFactory(CreateObjectFunction create);
  ClassFactory(const ClassFactory&) = delete;
  ClassFactory& operator=(const ClassFactory&) = delete;

  com::HRESULT KEMVO_COM_CALL QueryInterface(const com::GUID& iid, void** object) override;
  std::uint32_t KEMVO_COM_CALL AddRef() override;
  std::uint32_t KEMVO_COM_CALL Release() override;

  // An outer object may aggregate the driver only by asking for IUnknown.
  com::HRESULT KEMVO_COM_CALL CreateInstance(com::IUnknown* outer, const com::GUID& iid,
                                             void** object) override;
  com::HRESULT KEMVO_COM_CALL LockServer(std::int32_t lock) override;

 private:
  ~ClassFactory();

  CreateObjectFunction create_;
  std::atomic<std::uint32_t> references_{1};
};

// DllGetClassObject's answer for the class ids of the table.
struct ComClassEntry {
  com::GUID clsid;
  CreateObjectFunction create;
};
com::HRESULT GetClassObject(const ComClassEntry& entry, const com::GUID& clsid, const com::GUID& iid,
                            void** object);
