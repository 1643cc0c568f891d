/*
 * Routes an object's IUnknown calls to its outer object or to its own atomic count, and keeps two
 * process-wide counters. Construction and destruction move one, LockComServer the other, and
 * ComServerInUse reads both.
 */
#include "ComObject.h"

namespace {

std::atomic<std::int32_t> g_objects{0};
std::atomic<std::int32_t> g_locks{0};

}  // namespace

ComObject::ComObject(com::IUnknown* outer) : outer_(outer) { ++g_objects; }

ComObject::~ComObject() { --g_objects; }

com::HRESULT ComObject::NonDelegatingQueryInterface(const com::GUID& iid, void** object) {
  if (object == nullptr) return com::HRESULT_POINTER;
  if (iid == com::IID_IUnknown) {
    *object = static_cast<INonDelegatingUnknown*>(this);
    NonDelegatingAddRef();
    return com::HRESULT_OK;
  }
  *object = nullptr;
  return com::HRESULT_NOINTERFACE;
}

std::uint32_t ComObject::NonDelegatingAddRef() { return references_.fetch_add(1) + 1; }

std::uint32_t ComObject::NonDelegatingRelease() {
  // fetch_sub returns the count before the subtraction, so a count of 1 gives left = 0. The result
  // is kept in a local because no member may be read after the delete.
  const std::uint32_t left = references_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

com::HRESULT ComObject::OwnerQueryInterface(const com::GUID& iid, void** object) {
  return outer_ != nullptr ? outer_->QueryInterface(iid, object) : NonDelegatingQueryInterface(iid, object);
}

std::uint32_t ComObject::OwnerAddRef() {
  return outer_ != nullptr ? outer_->AddRef() : NonDelegatingAddRef();
}

std::uint32_t ComObject::OwnerRelease() {
  return outer_ != nullptr ? outer_->Release() : NonDelegatingRelease();
}

bool ComServerInUse() { return g_objects.load() > 0 || g_locks.load() > 0; }

// An unlock without its lock is ignored: a count below zero would hide the
// next real lock.
void LockComServer(bool lock) {
  if (lock) {
    ++g_locks;
    return;
  }
  std::int32_t held = g_locks.load();
  // A failed exchange reloads held and the loop tests it again, so two unlocks racing for one lock
  // leave 0, not -1.
  while (held > 0 && !g_locks.compare_exchange_weak(held, held - 1)) {
  }
}
