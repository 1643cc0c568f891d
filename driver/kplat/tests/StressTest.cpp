// Concurrency of the model under load: run in the tsan build.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "TestDriver.h"
#include "TestProtocol.h"
#include "kplat/model/Adapter.h"
#include "kplat/model/Driver.h"
#include "kplat/model/Session.h"
#include "kplat/model/User.h"

namespace kplat {
namespace {

using namespace wendrix;  // NOLINT(google-build-using-namespace)

using model::Session;

// Tests that open a session here run on the real clock with threaded work, unlike a plain Session,
// whose clock is virtual.
const model::Options kThreaded{model::ClockMode::Real, model::WorkMode::Thread, 4};

TEST(Stress, SpinLockSerialisesEightThreads) {
  Session session(kThreaded);
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  // A plain long, so the lock alone protects it: a lost increment leaves the total below 160000,
  // and the thread sanitizer reports an unordered access.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        ++counter;
        KeReleaseSpinLock(&lock, old);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 8 * 20000);
}

TEST(Stress, SListKeepsEveryEntryUnderConcurrentPushAndPop) {
  SLIST_HEADER head;
  InitializeSListHead(&head);
  std::vector<SLIST_ENTRY> entries(4000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // Thread t pushes its own entries, such as 2000 to 2999 for t = 2, but may pop one that
        // another thread pushed. What is popped goes straight back, so the final depth must be
        // 4000. Entries that leave and return quickly also put a lock-free pop under ABA
        // conditions.
        InterlockedPushEntrySList(&head, &entries[t * 1000 + i]);
        if (SLIST_ENTRY* popped = InterlockedPopEntrySList(&head)) InterlockedPushEntrySList(&head, popped);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(QueryDepthSList(&head), 4000);
}

TEST(Stress, ThreadedSendCompletionFromFourSendingThreads) {
  Session session(kThreaded);
  testing::TestProtocol protocol;
  ASSERT_EQ(protocol.Register(), STATUS_SUCCESS);
  {
    // The inner scope destroys the adapter before the protocol deregisters below.
    model::MemoryAdapter adapter;
    ASSERT_EQ(adapter.Bind(), STATUS_SUCCESS);
    adapter.SetSendCompletion(model::Completion::Threaded);
    std::vector<std::thread> senders;
    std::vector<testing::TestProtocol*> unused;
    std::mutex sendLock;  // the test protocol keeps its send buffers in one vector
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < 250; ++i) {
          // Calls to Send are serialised, so the overlap under test is between a send and the
          // completions of earlier ones.
          std::lock_guard guard(sendLock);
          protocol.Send(std::vector<std::uint8_t>(60, static_cast<std::uint8_t>(t)), {54, 6}, (i % 2) == 0);
        }
      });
    }
    // Joining shows only that the Send calls returned. Completions may still be on their way, so
    // the loops around the frame check wait for all 4 * 250 of them and then for the adapter to
    // have none in flight.
    for (auto& sender : senders) sender.join();
    while (protocol.sendsCompleted.load() != 1000) std::this_thread::yield();
    EXPECT_EQ(adapter.TakeSentFrames().size(), 1000u);
    while (adapter.SendsInFlight() != 0) std::this_thread::yield();
  }
  protocol.Deregister();
}

TEST(Stress, SynchronizationEventHandsOffBetweenThreadsOnTheRealClock) {
  Session session(kThreaded);
  KEVENT produced, consumed;
  KeInitializeEvent(&produced, SynchronizationEvent, false);
  KeInitializeEvent(&consumed, SynchronizationEvent, false);
  // Neither atomic nor locked: the two events alone order the writes and reads of it.
  int value = 0;
  std::thread producer([&] {
    for (int i = 1; i <= 2000; ++i) {
      value = i;
      KeSetEvent(&produced, 1, false);
      // Holds the producer back until the consumer has compared the value. Without this wait the
      // next round could overwrite it first.
      KeWaitForSingleObject(&consumed, Executive, KernelMode, false, nullptr);
    }
  });
  int sum = 0;
  for (int i = 1; i <= 2000; ++i) {
    KeWaitForSingleObject(&produced, Executive, KernelMode, false, nullptr);
    // Counts matching rounds rather than adding values, so 2000 means that each round saw its own
    // number.
    sum += value == i ? 1 : 0;
    KeSetEvent(&consumed, 1, false);
  }
  producer.join();
  EXPECT_EQ(sum, 2000);
}

TEST(Stress, ControlRequestsFromSeveralThreadsWhileRequestsParkAndPurge) {
  Session session(kThreaded);
  ASSERT_EQ(model::LoadDriver(testing::TestDriverEntry), STATUS_SUCCESS);
  {
    model::UserProcess host("host.exe");
    model::Handle file = 0;
    ASSERT_EQ(host.Open(u"\\\\.\\KplatTest", &file), STATUS_SUCCESS);
    std::vector<std::thread> callers;
    std::atomic<int> echoed{0};
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          // Unique to each call, with 3199 as the highest, so a reply meant for another request
          // does not pass as a match.
          const ULONG value = static_cast<ULONG>(t * 1000 + i);
          ULONG reply = 0;
          const auto result = host.DeviceIoControl(file, testing::CODE_ECHO, &value, 4, &reply, 4);
          if (result.status == STATUS_SUCCESS && reply == value) ++echoed;
        }
      });
    }
    std::vector<std::shared_ptr<model::PendingIo>> parked;
    for (int i = 0; i < 50; ++i) {
      // Sent asynchronously because the driver leaves the request in its manual queue, where a
      // synchronous call would block this thread until a purge.
      parked.push_back(host.DeviceIoControlAsync(file, testing::CODE_PARK, nullptr, 0, nullptr, 0));
      // Purges after i = 9, 19, 29, 39 and 49, so the last batch is cancelled too and nothing
      // stays parked. The empty input makes the driver restart the queue, which lets the next
      // batch park.
      if (i % 10 == 9) host.DeviceIoControl(file, testing::CODE_PURGE, nullptr, 0, nullptr, 0);
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(echoed, 800);
    for (const auto& request : parked) EXPECT_EQ(request->Result().status, STATUS_CANCELLED);
  }
  model::UnloadDriver();
}

// A request whose handle is closed while the request is on its way holds the
// file open: the framework's close waits for it, as it does for a file object
// that a system call has referenced.
TEST(Stress, NoRequestReachesAFileAfterItsClose) {
  Session session(kThreaded);
  ASSERT_EQ(model::LoadDriver(testing::TestDriverEntry), STATUS_SUCCESS);
  {
    model::UserProcess host("host.exe");
    for (int i = 0; i < 500; ++i) {
      model::Handle file = 0;
      ASSERT_EQ(host.Open(u"\\\\.\\KplatTest", &file), STATUS_SUCCESS);
      std::thread caller([&] {
        const ULONG value = 7;
        ULONG reply = 0;
        // Keeps requests flowing until the handle is reported invalid, so the close below can land
        // at any stage of a request.
        while (host.DeviceIoControl(file, testing::CODE_ECHO, &value, 4, &reply, 4).status !=
               STATUS_INVALID_HANDLE) {
        }
      });
      std::this_thread::yield();
      host.Close(file);
      caller.join();
    }
  }
  // The driver raises this counter when a control request finds the file context that its close
  // callback has zeroed.
  EXPECT_EQ(testing::g_testDriver.requestsAfterClose, 0);
  EXPECT_EQ(testing::g_testDriver.closes, 500);
  model::UnloadDriver();
}

}  // namespace
}  // namespace kplat
