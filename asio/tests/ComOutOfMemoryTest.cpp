// A host's whole use of the driver with one allocation of the host's thread
// failing, for every allocation in turn: no exception reaches the host, each
// call answers its own failure, and nothing is left running or alive. This
// program replaces the global operator new to fail the allocation chosen.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "AsioTavrel.h"
#include "AsioTavrelFakes.h"
#include "ClassFactory.h"
#include "DriverLog.h"
#include "ScopedTestRoot.h"

namespace {
// Allocations of this thread still to pass before one fails; 0: none fails.
thread_local long t_passesLeft = 0;
thread_local bool t_failed = false;

// Out of line: a free inlined beside the new it matches reads to the compiler
// as a mismatched pair.
[[gnu::noinline]] void FreeBlock(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t size) {
  if (t_passesLeft > 0 && --t_passesLeft == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept { FreeBlock(p); }
void operator delete[](void* p) noexcept { FreeBlock(p); }
void operator delete(void* p, std::size_t) noexcept { FreeBlock(p); }
void operator delete[](void* p, std::size_t) noexcept { FreeBlock(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { FreeBlock(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { FreeBlock(p); }

namespace {

using asiotest::Fakes;

Fakes* g_fakes = nullptr;

// The real log, which the driver object writes from its destructor too.
ComObject* CreateWithFakes(com::IUnknown* outer, com::HRESULT*) {
  AsioTavrelServices services = g_fakes->Services();
  services.log = &WriteLog;
  return new AsioTavrel(std::move(services), outer);
}

void BufferSwitch(std::int32_t, ASIOBool) {}

class ComOutOfMemoryTest : public ::testing::Test {
 protected:
  ComOutOfMemoryTest() { g_fakes = &fakes; }
  ~ComOutOfMemoryTest() override { g_fakes = nullptr; }

  // A host's session that stops at the first failure; the call that let an
  // exception through, or gave an answer other than its result or its
  // failure, is named in the error.
  void Session(std::string* error) {
    void* object = nullptr;
    const com::HRESULT got = GetClassObject({CLSID_AsioTavrel, &CreateWithFakes}, CLSID_AsioTavrel,
                                            com::IID_IClassFactory, &object);
    if (got == com::HRESULT_OUTOFMEMORY) return;
    if (got != com::HRESULT_OK) *error = "DllGetClassObject answered " + std::to_string(got);
    auto* factory = static_cast<com::IClassFactory*>(object);
    void* created = nullptr;
    const com::HRESULT made = factory->CreateInstance(nullptr, CLSID_AsioTavrel, &created);
    factory->Release();
    if (made == com::HRESULT_OUTOFMEMORY) return;
    if (made != com::HRESULT_OK) *error = "CreateInstance answered " + std::to_string(made);
    auto* driver = static_cast<IASIO*>(created);
    HostCalls(*driver, error);
    driver->Release();
  }

  void HostCalls(IASIO& driver, std::string* error) {
    const ASIOBool initialised = driver.init(nullptr);
    if (initialised == ASIOFalse) return;
    if (initialised != ASIOTrue) *error = "init answered " + std::to_string(initialised);
    ASIOCallbacks callbacks{};
    callbacks.bufferSwitch = &BufferSwitch;
    ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    const ASIOError buffers = driver.createBuffers(infos, 2, 144, &callbacks);
    if (buffers == ASE_NoMemory) return;
    if (buffers != ASE_OK) *error = "createBuffers answered " + std::to_string(buffers);
    const ASIOError started = driver.start();
    if (started != ASE_OK && started != ASE_NoMemory) *error = "start answered " + std::to_string(started);
    driver.stop();
    driver.disposeBuffers();
    if (driver.controlPanel() != ASE_OK) *error = "controlPanel failed";
  }

  platform::testing::ScopedTestRoot root;
  Fakes fakes{root};
};

TEST_F(ComOutOfMemoryTest, EveryFailedAllocationIsAnsweredAtTheBoundary) {
  fakes.device->bindings.push_back({u"\\DEVICE\\{eth0}"});
  fakes.clock->Open();
  int failures = 0;
  for (long allocation = 1;; ++allocation) {
    SCOPED_TRACE("failing allocation " + std::to_string(allocation));
    std::string error;
    t_failed = false;
    t_passesLeft = allocation;
    try {
      Session(&error);
    } catch (const std::exception& e) {
      error = std::string("an exception reached the host: ") + e.what();
    }
    t_passesLeft = 0;
    ASSERT_EQ(error, "");
    ASSERT_FALSE(fakes.device->running);
    ASSERT_FALSE(ComServerInUse());
    if (!t_failed) break;
    ++failures;
  }
  EXPECT_GT(failures, 20);
}

}  // namespace
