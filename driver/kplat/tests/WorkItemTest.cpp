#include <gtest/gtest.h>

#include "kplat/model/Session.h"

namespace kplat {
namespace {

using namespace wendrix;  // NOLINT(google-build-using-namespace)

using model::Session;

DEVICE_OBJECT* FakeDevice() {
  static char storage;
  return reinterpret_cast<DEVICE_OBJECT*>(&storage);
}

struct Record {
  PIO_WORKITEM item;
  int runs = 0;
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
  for (const auto& record : records) EXPECT_EQ(record.runs, 1);
}

TEST(WorkItemDeathTest, QueueingTwiceBeforeItRanFails) {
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
