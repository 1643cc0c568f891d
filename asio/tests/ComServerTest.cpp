// The class object and the objects it makes, as COM clients call them.

#include <gtest/gtest.h>

#include "AsioTavrel.h"
#include "AsioTavrelFakes.h"
#include "ClassFactory.h"
#include "ScopedTestRoot.h"

namespace {

using asiotest::Fakes;

// The creation functions receive only the outer object and a result slot, so the current test's
// fakes reach CreateWithFakes through this pointer. The fixture sets it before a factory can be
// made and clears it at teardown.
Fakes* g_fakes = nullptr;

ComObject* CreateWithFakes(com::IUnknown* outer, com::HRESULT*) {
  return new AsioTavrel(g_fakes->Services(), outer);
}
// Returns null and leaves the HRESULT slot untouched, so the answer in FactoryRules has to come
// from the factory itself.
ComObject* CreateNothing(com::IUnknown*, com::HRESULT*) { return nullptr; }

// Matches no id used in these tests, so it can stand in for an unknown class as well as an unknown
// interface.
constexpr com::GUID OTHER_ID = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

class ComServerTest : public ::testing::Test {
 protected:
  ComServerTest() {
    g_fakes = &fakes;
    fakes.clock->Open();
  }
  ~ComServerTest() override { g_fakes = nullptr; }

  // The caller owns the returned reference and must Release it, or the later ComServerInUse checks
  // would still see the server in use.
  com::IClassFactory* Factory(CreateObjectFunction create = &CreateWithFakes) {
    void* object = nullptr;
    EXPECT_EQ(GetClassObject({CLSID_AsioTavrel, create}, CLSID_AsioTavrel, com::IID_IClassFactory, &object),
              com::HRESULT_OK);
    return static_cast<com::IClassFactory*>(object);
  }

  // Declared before fakes because fakes is constructed from it; members are built in declaration
  // order and destroyed in reverse.
  platform::testing::ScopedTestRoot root;
  Fakes fakes{root};
};

TEST_F(ComServerTest, ClassObjectTable) {
  struct Case {
    com::GUID clsid;
    com::GUID iid;
    com::HRESULT result;
  };
  // The last two rows each get one id wrong: a known class with an unsupported interface, then an
  // unknown class with a supported interface. This ties each error code to its own cause.
  for (const Case& c : {Case{CLSID_AsioTavrel, com::IID_IClassFactory, com::HRESULT_OK},
                        Case{CLSID_AsioTavrel, com::IID_IUnknown, com::HRESULT_OK},
                        Case{CLSID_AsioTavrel, CLSID_AsioTavrel, com::HRESULT_NOINTERFACE},
                        Case{OTHER_ID, com::IID_IClassFactory, com::HRESULT_CLASSNOTAVAILABLE}}) {
    // Starts non-null so that a failure has to clear it: were 1 left in place, object == nullptr
    // would be false while the result is an error, and the check below would fail.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(GetClassObject({CLSID_AsioTavrel, &CreateWithFakes}, c.clsid, c.iid, &object), c.result);
    EXPECT_EQ(object == nullptr, c.result != com::HRESULT_OK);
    if (object != nullptr) static_cast<com::IUnknown*>(object)->Release();
  }
  EXPECT_FALSE(ComServerInUse());
}

TEST_F(ComServerTest, QueryInterfaceTable) {
  com::IClassFactory* factory = Factory();
  void* object = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, CLSID_AsioTavrel, &object), com::HRESULT_OK);
  // The driver holds its own reference, so it stays usable after the factory is gone.
  factory->Release();
  auto* driver = static_cast<IASIO*>(object);
  struct Case {
    com::GUID iid;
    com::HRESULT result;
  };
  for (const Case& c :
       {Case{CLSID_AsioTavrel, com::HRESULT_OK}, Case{com::IID_IUnknown, com::HRESULT_OK},
        Case{com::IID_IClassFactory, com::HRESULT_NOINTERFACE}, Case{OTHER_ID, com::HRESULT_NOINTERFACE}}) {
    void* answer = reinterpret_cast<void*>(1);
    EXPECT_EQ(driver->QueryInterface(c.iid, &answer), c.result);
    EXPECT_EQ(answer == nullptr, c.result != com::HRESULT_OK);
    if (answer == nullptr) continue;
    // The object's IUnknown is its non-delegating side: the same three slots,
    // called here through the type they have in this program.
    if (c.iid == com::IID_IUnknown) {
      static_cast<INonDelegatingUnknown*>(answer)->NonDelegatingRelease();
    } else {
      static_cast<IASIO*>(answer)->Release();
    }
  }
  void* iasio = nullptr;
  driver->QueryInterface(CLSID_AsioTavrel, &iasio);
  // The class id doubles as the interface id of IASIO, and asking for it gives back the same
  // pointer.
  EXPECT_EQ(iasio, driver);
  static_cast<IASIO*>(iasio)->Release();
  void* unknown = nullptr;
  driver->QueryInterface(com::IID_IUnknown, &unknown);
  EXPECT_NE(unknown, static_cast<void*>(driver)) << "IUnknown is the non-delegating side";
  static_cast<INonDelegatingUnknown*>(unknown)->NonDelegatingRelease();
  EXPECT_TRUE(ComServerInUse());
  // Zero here shows that the references balance: each successful query above was released, leaving
  // only the one from CreateInstance.
  EXPECT_EQ(driver->Release(), 0u);
  EXPECT_FALSE(ComServerInUse()) << "DllCanUnloadNow says yes after the last release";
}

TEST_F(ComServerTest, FactoryRules) {
  com::IClassFactory* factory = Factory();
  EXPECT_EQ(factory->CreateInstance(nullptr, CLSID_AsioTavrel, nullptr), com::HRESULT_POINTER);
  void* object = nullptr;
  com::IUnknown* outer = factory;  // any IUnknown will do as the outer object
  // Aggregation is refused unless the interface asked for is IUnknown; the aggregation test below
  // passes the same kind of outer object with IID_IUnknown and succeeds.
  EXPECT_EQ(factory->CreateInstance(outer, CLSID_AsioTavrel, &object), com::HRESULT_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, OTHER_ID, &object), com::HRESULT_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  // The lock is taken through one factory and undone through another, so it belongs to the server
  // and not to the factory object.
  factory->LockServer(1);
  factory->Release();
  EXPECT_TRUE(ComServerInUse()) << "a server lock keeps the library";
  com::IClassFactory* again = Factory();
  again->LockServer(0);
  again->LockServer(0);  // one unlock too many is ignored
  again->Release();
  EXPECT_FALSE(ComServerInUse());
  com::IClassFactory* empty = Factory(&CreateNothing);
  EXPECT_EQ(empty->CreateInstance(nullptr, CLSID_AsioTavrel, &object), com::HRESULT_OUTOFMEMORY);
  empty->Release();
}

// An outer object that aggregates the driver: the driver's IASIO forwards its
// IUnknown entries to it.
class Outer final : public com::IUnknown {
 public:
  com::HRESULT KEMVO_COM_CALL QueryInterface(const com::GUID&, void** object) override {
    ++queries;
    *object = nullptr;
    return com::HRESULT_NOINTERFACE;
  }
  // Only counts: the object lives on the test's stack, so reaching zero must not delete it.
  std::uint32_t KEMVO_COM_CALL AddRef() override { return ++count; }
  std::uint32_t KEMVO_COM_CALL Release() override { return --count; }
  std::uint32_t count = 1;
  int queries = 0;
};

TEST_F(ComServerTest, AggregatedObjectForwardsToItsOuterObject) {
  Outer outer;
  com::IClassFactory* factory = Factory();
  void* inner = nullptr;
  // The pointer returned is the inner object's own IUnknown, whose count is separate from the
  // outer object's; whoever aggregates keeps it to end the inner object's life.
  ASSERT_EQ(factory->CreateInstance(&outer, com::IID_IUnknown, &inner), com::HRESULT_OK);
  factory->Release();
  auto* nonDelegating = static_cast<INonDelegatingUnknown*>(inner);
  void* iasio = nullptr;
  ASSERT_EQ(nonDelegating->NonDelegatingQueryInterface(CLSID_AsioTavrel, &iasio), com::HRESULT_OK);
  EXPECT_EQ(outer.count, 2u) << "the reference went to the outer object";
  auto* driver = static_cast<IASIO*>(iasio);
  void* any = nullptr;
  // Asked through IASIO, the query goes to the outer object and queries rises from 0 to 1; the
  // NonDelegatingQueryInterface call above was answered by the driver and did not count.
  driver->QueryInterface(OTHER_ID, &any);
  EXPECT_EQ(outer.queries, 1);
  // Also forwarded: the outer count falls from 2 to 1 and the driver stays alive.
  driver->Release();
  EXPECT_EQ(outer.count, 1u);
  // Ends the driver itself, while outer is still in scope.
  EXPECT_EQ(nonDelegating->NonDelegatingRelease(), 0u);
  EXPECT_FALSE(ComServerInUse());
}

}  // namespace
