/*
 * Tests the model's work items: queued by hand or run by worker threads, failed on allocation,
 * kept in order, and refused when queued twice. Each test opens a Session first, whose mode
 * decides whether items wait for RunWorkItems or run on threads. The routines report through the
 * context pointer and free their own item.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kplat/model/Session.h"

namespace kplat {
namespace {

using namespace wendrix;  // NOLINT(google-build-using-namespace)

using model::Session;

// Gives a distinct non-null address backed by a single byte, so the pointer may be passed along
// but not read as a device object.
DEVICE_OBJECT* FakeDevice() {
  static char storage;
  return reinterpret_cast<DEVICE_OBJECT*>(&storage);
}

struct Record {
  PIO_WORKITEM item;
  int runs = 0;
  // No real IRQL, so a routine that did not run cannot pass for one at PASSIVE_LEVEL, which is 0.
  KIRQL irql = 0xFF;
  PEPROCESS process = nullptr;
};

void Routine(PDEVICE_OBJECT, void* context) {
  auto* record = static_cast<Record*>(context);
  ++record->runs;
  record->irql = KeGetCurrentIrql();
  record->process = PsGetCurrentProcess();
  IoFreeWorkItem(record->item);  // a work item may free itself
}

TEST(WorkItem, ManualQueueRunsWhenTheTestSaysAtPassiveInTheSystemProcess) {
  Session session;
  Record record;
  record.item = IoAllocateWorkItem(FakeDevice());
  {
    model::AtDispatch dispatch;  // queued from a receive indication
    IoQueueWorkItem(record.item, Routine, DelayedWorkQueue, &record);
  }
  EXPECT_EQ(record.runs, 0);
  EXPECT_EQ(model::PendingWorkItems(), 1u);
  EXPECT_EQ(model::RunWorkItems(), 1u);
  EXPECT_EQ(record.runs, 1);
  EXPECT_EQ(record.irql, PASSIVE_LEVEL);
  // 4 is the process id of the Windows System process.
  EXPECT_EQ(PsGetProcessId(record.process), reinterpret_cast<HANDLE>(4));
}

TEST(WorkItem, AllocationFailureIsInjectable) {
  Session session;
  model::FailAllocation(PoolTag("IoWk"));
  EXPECT_EQ(IoAllocateWorkItem(FakeDevice()), nullptr);
}

TEST(WorkItem, WorkerThreadsRunItemsAsTheyCome) {
  Session session({model::ClockMode::Real, model::WorkMode::Thread, 2});
  Record records[4];
  for (auto& record : records) {
    record.item = IoAllocateWorkItem(FakeDevice());
    IoQueueWorkItem(record.item, Routine, DelayedWorkQueue, &record);
  }
  while (model::PendingWorkItems() != 0) std::this_thread::yield();
  // These plain reads rely on the pending count reaching 0 only after the routines have finished.
  for (const auto& record : records) EXPECT_EQ(record.runs, 1);
}

// wendrix-host runs one worker so that SAP records are applied in the order
// they arrived; a second worker could take the later one first.
TEST(WorkItem, OneWorkerRunsItemsInTheOrderTheyWereQueued) {
  Session session({model::ClockMode::Real, model::WorkMode::Thread, 1});
  // Static so that the lambda below needs no capture and converts to a routine pointer; cleared
  // because it outlives a repeated run. The unlocked push_back relies on the single worker.
  static std::vector<int> order;
  order.clear();
  struct Ordered {
    PIO_WORKITEM item;
    int number;
  };
  // Sized up front because each element's address becomes a context, which a growing vector would
  // invalidate.
  std::vector<Ordered> items(64);
  for (int i = 0; i < static_cast<int>(items.size()); ++i) {
    items[i] = {IoAllocateWorkItem(FakeDevice()), i};
    IoQueueWorkItem(
        items[i].item,
        [](PDEVICE_OBJECT, void* context) {
          auto* ordered = static_cast<Ordered*>(context);
          order.push_back(ordered->number);
          IoFreeWorkItem(ordered->item);
        },
        DelayedWorkQueue, &items[i]);
  }
  while (model::PendingWorkItems() != 0) std::this_thread::yield();
  std::vector<int> expected(items.size());
  for (int i = 0; i < static_cast<int>(expected.size()); ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(WorkItemDeathTest, QueueingTwiceBeforeItRanFails) {
  // The lambda runs in a child process, and the outer parentheses keep its commas from splitting
  // the macro's arguments. The default session runs nothing by itself, so the item is still queued
  // at the second call.
  EXPECT_DEATH(([&] {
                 Session session;
                 Record record;
                 record.item = IoAllocateWorkItem(FakeDevice());
                 IoQueueWorkItem(record.item, Routine, DelayedWorkQueue, &record);
                 IoQueueWorkItem(record.item, Routine, DelayedWorkQueue, &record);
               }()),
               "work item queued again before its routine ran");
}

}  // namespace
}  // namespace kplat
