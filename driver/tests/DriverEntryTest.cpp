/*
 * Runs DriverEntry on the kernel model and checks what a load leaves behind when it succeeds, when
 * one of its steps fails and when an argument is null. Each load gets a fresh Session and a reset
 * Globals, because Globals outlives the session.
 */
#include <gtest/gtest.h>

#include "DriverEntry.h"
#include "DriverGlobals.h"
#include "WendrixIoctl.h"
#include "kplat/model/Adapter.h"
#include "kplat/model/Driver.h"
#include "kplat/model/Session.h"

namespace wendrix {
namespace {

using kplat::model::ControlDeviceInfo;

TEST(DriverEntry, CreatesTheControlDeviceAndRegistersTheProtocol) {
  kplat::model::Session session;
  Globals = DriverGlobals{};
  ASSERT_EQ(kplat::model::LoadDriver(DriverEntry), STATUS_SUCCESS);
  ControlDeviceInfo info;
  ASSERT_TRUE(kplat::model::ControlDevice(&info));
  EXPECT_EQ(info.name, u"\\Device\\Wendrix");
  EXPECT_EQ(info.symbolicLink, u"\\??\\Wendrix");
  EXPECT_EQ(info.securityDescriptor, u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)");
  EXPECT_EQ(info.ioType, kplat::WdfDeviceIoDirect);
  EXPECT_TRUE(info.parallelDefaultQueue);
  EXPECT_TRUE(info.initialized);
  EXPECT_EQ(info.fileContextSize, 8u);
  EXPECT_TRUE(kplat::model::ProtocolRegistered());
  EXPECT_EQ(kplat::model::ProtocolName(), u"Wendrix");
  EXPECT_EQ(kplat::model::TimerResolutionRequested(), 500u);
  kplat::model::UnloadDriver();
  EXPECT_FALSE(kplat::model::ProtocolRegistered());
  // Unloading has to clear the stored handle as well as deregister the protocol.
  EXPECT_EQ(Globals.ProtocolHandle, nullptr);
}

TEST(DriverEntry, FailureTable) {
  struct Case {
    const char* what;
    void (*inject)();
    NTSTATUS status;
  };
  // Each row makes one step of the load fail. An NDIS failure is not passed through:
  // NDIS_STATUS_RESOURCES from the registration comes back as STATUS_UNSUCCESSFUL.
  const Case cases[] = {
      {"framework driver", [] { kplat::model::FailAllocation(kplat::model::kWdfDriverTag); },
       STATUS_INSUFFICIENT_RESOURCES},
      {"device initialisation record", [] { kplat::model::FailAllocation(kplat::model::kWdfDeviceInitTag); },
       STATUS_INSUFFICIENT_RESOURCES},
      {"control device", [] { kplat::model::FailAllocation(kplat::model::kWdfDeviceTag); },
       STATUS_INSUFFICIENT_RESOURCES},
      {"default queue", [] { kplat::model::FailAllocation(kplat::model::kWdfQueueTag); },
       STATUS_INSUFFICIENT_RESOURCES},
      {"protocol registration", [] { kplat::model::FailProtocolRegistration(NDIS_STATUS_RESOURCES); },
       STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    kplat::model::Session session;
    Globals = DriverGlobals{};
    // Injected after the row's own session exists and before the load that is meant to hit it.
    c.inject();
    EXPECT_EQ(kplat::model::LoadDriver(DriverEntry), c.status) << c.what;
    // Holds for every row, whether the failure comes before the registration or in it.
    EXPECT_FALSE(kplat::model::ProtocolRegistered()) << c.what;
    // The timer resolution request stays in force.
    EXPECT_EQ(kplat::model::TimerResolutionRequested(), 500u) << c.what;
  }
}

TEST(DriverEntry, NoDriverObjectOrRegistryPath) {
  kplat::model::Session session;
  kplat::UNICODE_STRING path{};
  EXPECT_EQ(DriverEntry(nullptr, &path), STATUS_FAILED_DRIVER_ENTRY);
  // The cast only supplies a non-null driver object; the call is expected to fail on the null
  // registry path.
  EXPECT_EQ(DriverEntry(reinterpret_cast<kplat::PDRIVER_OBJECT>(&path), nullptr), STATUS_FAILED_DRIVER_ENTRY);
}

}  // namespace
}  // namespace wendrix
