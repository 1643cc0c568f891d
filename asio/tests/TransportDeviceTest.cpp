// The access layer in a process without a slot: no request may go out, and the
// state bytes that the other processes set are still read and written.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ScopedTestRoot.h"
#include "SharedDriverStateView.h"
#include "TransportDevice.h"

namespace {

TEST(TransportDeviceWithoutSlot, EveryRequestFailsWhileTheStateBytesStillWork) {
  platform::testing::ScopedTestRoot root;
  SharedDriverStateOptions options;
  options.sectionName = root.UniqueName("KemvoTestState");
  options.attachLockName = root.UniqueName("Local\\KemvoTestAttachLock");
  options.startKernelService = [] {};
  options.settle = [] {};
  options.openControlDevice = [] { return platform::NO_HANDLE; };  // the service did not start
  SharedDriverStateView view(options);
  ASSERT_FALSE(view.Attach());
  ASSERT_NE(view.State(), nullptr);
  TransportDevice device(view);

  wendrix::RingHeader* const unset = reinterpret_cast<wendrix::RingHeader*>(0x1000);
  wendrix::RingHeader* address = unset;
  std::uint32_t slotSize = 7;
  std::uint32_t slotCount = 9;
  const char16_t name[] = u"\\DEVICE\\{eth0}";
  const struct {
    const char* what;
    std::function<bool()> request;
  } requests[] = {
      {"OpenDevice", [&] { return device.OpenDevice(name, sizeof name - 2); }},
      {"CloseDevice", [&] { return device.CloseDevice(); }},
      {"QueryBinding", [&] { return device.QueryBinding(0); }},
      {"SetPacketConfig", [&] { return device.SetPacketConfig(); }},
      // Equal to the cached byte, which would answer true without a request.
      {"SetTxEnable", [&] { return device.SetTxEnable(TX_ENABLE_UNKNOWN); }},
      {"SetAuxFlag", [&] { return device.SetAuxFlag(0); }},
      {"SetMulticastEnable", [&] { return device.SetMulticastEnable(1); }},
      {"ReadStreamStatus", [&] { return device.ReadStreamStatus(); }},
      {"MapRxRing", [&] { return device.MapRxRing(address, slotSize, slotCount); }},
      {"MapTxRing", [&] { return device.MapTxRing(address, slotSize, slotCount); }},
      {"RegisterRxEvent", [&] { return device.RegisterRxEvent(1); }},
  };
  for (const auto& r : requests) EXPECT_FALSE(r.request()) << r.what;
  EXPECT_EQ(device.GetTxEnable(), 0);
  EXPECT_EQ(address, unset);
  EXPECT_EQ(slotSize, 7u);
  EXPECT_EQ(slotCount, 9u);
  EXPECT_EQ(device.BindingName(), nullptr);

  SharedDriverState& state = *view.State();
  state.Bound = 1;  // as the process that holds the binding sets it
  EXPECT_TRUE(device.IsBound());
  EXPECT_TRUE(device.SetBoundIndex(3));
  EXPECT_EQ(state.BoundIndex, 3);
  EXPECT_TRUE(device.SetRunning(true));
  EXPECT_EQ(state.Running, 1);
  EXPECT_EQ(state.RunningSlot, 0) << "no slot to reclaim it with";
  EXPECT_TRUE(device.IsRunning());
  EXPECT_FALSE(device.RingsMatchConfig());
}

}  // namespace
