#pragma once
// Our IUnknown base for the objects the server hands out. An object has two
// IUnknowns: the non-delegating one, which owns the reference count, and the
// one its interfaces forward to (the outer object's when it is aggregated,
// else its own non-delegating one). The server counts the objects alive and
// the locks held, which is what DllCanUnloadNow answers from.

#include <atomic>
#include <cstdint>

#include "iasio/ComServer.h"

// Laid out as IUnknown is (three entries in the same slots), so that the
// non-delegating side is what an aggregating outer object holds as IUnknown.
class INonDelegatingUnknown {
 public:
  virtual com::HRESULT KEMVO_COM_CALL NonDelegatingQueryInterface(const com::GUID& iid, void** object) = 0;
  virtual std::uint32_t KEMVO_COM_CALL NonDelegatingAddRef() = 0;
  virtual std::uint32_t KEMVO_COM_CALL NonDelegatingRelease() = 0;

 protected:
  ~INonDelegatingUnknown() = default;
};

class ComObject : public INonDelegatingUnknown {
 public:
  // The object starts with one reference, the creator's, on its own side.
  explicit ComObject(com::IUnknown* outer);
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  // Serves IUnknown (this side); everything else is E_NOINTERFACE.
  com::HRESULT KEMVO_COM_CALL NonDelegatingQueryInterface(const com::GUID& iid, void** object) override;
  std::uint32_t KEMVO_COM_CALL NonDelegatingAddRef() override;
  // Destroys the object with its last reference.
  std::uint32_t KEMVO_COM_CALL NonDelegatingRelease() override;

 protected:
  virtual ~ComObject();

  // What the interfaces' own IUnknown entries forward to.
  com::HRESULT OwnerQueryInterface(const com::GUID& iid, void** object);
  std::uint32_t OwnerAddRef();
  std::uint32_t OwnerRelease();

 private:
  com::IUnknown* const outer_;
  std::atomic<std::uint32_t> references_{1};
};

// Objects alive and LockServer locks held, for DllCanUnloadNow.
bool ComServerInUse();
void LockComServer(bool lock);
