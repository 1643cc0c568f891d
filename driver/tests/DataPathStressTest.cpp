#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "DataPathControl.h"
#include "DataPathHarness.h"
#include "DriverGlobals.h"
#include "RingUserMappings.h"
#include "StreamResources.h"
#include "kplat/model/User.h"

namespace wendrix::test {
namespace {

using kplat::model::ClockMode;
using kplat::model::Completion;
using kplat::model::UserProcess;
using kplat::model::WorkMode;

// Several receive indications at once against a control thread that
// reconfigures, resets, re-opens, maps, swaps the event and pauses through
// the data path's entry points. The sanitizers and the model's rules judge.
TEST(DataPathStress, ReceiveThreadsAgainstReconfiguration) {
  DataPathHarness h({.clock = ClockMode::Real, .work = WorkMode::Thread, .workerThreads = 2});
  h.Adapter().SetSendCompletion(Completion::Threaded);
  h.Configure(MakeConfig(48000, 16, 16, 96));
  ASSERT_TRUE(h.Open());
  h.AddRxStream(0, 8, 24);
  h.AddRxStream(1, 8, 24);
  SetTxEnable(h.Binding(), 1);
  SetAdapterRunState(h.Binding(), RUN_STATE_RUNNING);

  UserProcess host("host");
  kplat::model::Handle event = 0;
  ASSERT_EQ(host.CreateEvent(false, false, &event), STATUS_SUCCESS);

  std::atomic<bool> stop{false};
  std::vector<std::thread> receivers;
  for (int t = 0; t < 4; ++t) {
    receivers.emplace_back([&, t] {
      std::uint16_t sequence = static_cast<std::uint16_t>(t * 1000);
      const std::vector<std::uint8_t> payload(576, static_cast<std::uint8_t>(t));
      while (!stop.load()) {
        h.Receive(RtpFrame(RxGroup(t % 2), sequence++, payload));
        if (sequence % 16 == 0) h.Receive(SapFrame(SAP_FLAGS_ANNOUNCE, 200));
      }
    });
  }

  // The audio thread's part: more send slots to transmit. Taken under the
  // data-path lock only because the ring itself is re-made under the test's feet.
  auto produce = [&](std::uint64_t slots) {
    BindingContext* binding = h.Binding();
    kplat::KIRQL oldIrql;
    kplat::KeAcquireSpinLock(&binding->DataPathLock, &oldIrql);
    if (binding->TxRing.Memory != nullptr) {
      auto* produced = reinterpret_cast<volatile kplat::LONG64*>(
          &reinterpret_cast<RingHeader*>(binding->TxRing.Memory)->ProducedPosition);
      kplat::WriteNoFence64(produced, kplat::ReadNoFence64(produced) + static_cast<kplat::LONG64>(slots));
    }
    kplat::KeReleaseSpinLock(&binding->DataPathLock, oldIrql);
  };

  for (int round = 0; round < 24; ++round) {
    produce(40);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    switch (round % 6) {
      case 0:
        h.Configure(MakeConfig(48000, 16, round % 12 == 0 ? 24 : 16, 96 + 24 * round));
        break;
      case 1:
        ASSERT_TRUE(ResetRings(h.Binding()));
        break;
      case 2: {
        void* object = nullptr;
        host.Run([&] {
          ASSERT_EQ(kplat::ObReferenceObjectByHandle(reinterpret_cast<kplat::HANDLE>(event),
                                                     kplat::EVENT_MODIFY_STATE, kplat::ExEventObjectType,
                                                     kplat::UserMode, &object, nullptr),
                    STATUS_SUCCESS);
        });
        ReplaceUserEvent(h.Binding(), static_cast<kplat::KEVENT*>(object));
        break;
      }
      case 3:
        host.Run([&] {
          RingMapping mapping{};
          MapRing(h.Binding(), RingKind::Receive, &mapping);
          MapRing(h.Binding(), RingKind::Send, &mapping);
        });
        break;
      case 4:
        SetAdapterRunState(h.Binding(), RUN_STATE_PAUSED);
        SetAdapterRunState(h.Binding(), RUN_STATE_RUNNING);
        break;
      case 5:
        h.Close();
        ASSERT_TRUE(h.Open());
        break;
    }
  }
  stop = true;
  for (std::thread& receiver : receivers) receiver.join();
  h.Close();
  while (kplat::model::PendingWorkItems() != 0 || h.Adapter().SendsInFlight() != 0) std::this_thread::yield();
  h.Adapter().SetSendCompletion(Completion::Inline);
  EXPECT_EQ(h.Binding()->PendingOps, 0);
  EXPECT_EQ(host.MappingCount(), 0u);
  EXPECT_GT(h.Adapter().SentFrames().size(), 0u);
}

// The driver-wide values that one binding's configuration sets, as another
// binding's data path reads them meanwhile: always a whole configuration's
// pair, never a value in between (such as no output streams at all).
TEST(DataPathStress, OtherBindingsSeeOnlyWholeDriverWideValues) {
  DataPathHarness h;
  const PacketConfig configs[] = {MakeConfig(48000, 16, 16, 96), MakeConfig(96000, 16, 32, 96)};
  h.Configure(configs[0]);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const DriverStreamValues values = ReadStreamValues();
      const bool whole = (values.TxStreamCount == 2 && values.SamplesPerPacket == 24) ||
                         (values.TxStreamCount == 4 && values.SamplesPerPacket == 48);
      ASSERT_TRUE(whole) << values.TxStreamCount << " streams at " << values.SamplesPerPacket;
      reads.fetch_add(1);
    }
  });
  for (int i = 0; i < 20000; ++i) h.Configure(configs[i % 2]);
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0u);
}

}  // namespace
}  // namespace wendrix::test
