// Work items: a manual queue that the test runs, or system worker threads.

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "Fail.h"
#include "Model.h"

namespace kplat {
struct IO_WORKITEM {
  PDEVICE_OBJECT deviceObject;
  // Guarded by WorkState::mutex. It is true from IoQueueWorkItem until the item leaves the queue,
  // and is cleared before the routine starts, so a running routine may queue its own item again or
  // free it.
  bool queued;
};
}  // namespace kplat

namespace kplat::model::detail {
namespace {

constexpr ULONG kWorkItemTag = PoolTag("IoWk");

struct QueuedItem {
  IO_WORKITEM* item;  // nullptr: the model's own work
  PIO_WORKITEM_ROUTINE routine;
  void* context;
  std::function<void()> work;
};

struct WorkState {
  std::mutex mutex;
  // Shared by two kinds of waiters: workers waiting for an item, and StopWork waiting for the
  // queue to empty.
  std::condition_variable available;
  std::deque<QueuedItem> queue;
  WorkMode mode = WorkMode::Manual;
  std::vector<std::thread> workers;
  bool stopping = false;
  // Items a worker has taken off the queue but not finished. RunWorkItems does not count its items
  // here.
  unsigned running = 0;
};

WorkState& Work() {
  static WorkState state;
  return state;
}

void Run(const QueuedItem& queued) {
  AsSystem([&] {
    if (queued.item == nullptr) {
      queued.work();
    } else {
      // The device object is read before the call and the item is not touched afterwards, because
      // the routine may have freed it.
      queued.routine(queued.item->deviceObject, queued.context);
    }
  });
  if (!Thread().held.empty() || Thread().irql != PASSIVE_LEVEL)
    Fail("work item returned at raised IRQL or holding a spin lock");
}

void WorkerLoop() {
  auto& work = Work();
  std::unique_lock lock(work.mutex);
  for (;;) {
    work.available.wait(lock, [&] { return work.stopping || !work.queue.empty(); });
    // The wait ends with an empty queue only when stopping is set, so a worker still runs what is
    // queued before it leaves.
    if (work.queue.empty()) return;
    QueuedItem queued = work.queue.front();
    work.queue.pop_front();
    if (queued.item != nullptr) queued.item->queued = false;
    ++work.running;
    // The routine runs without the lock because it may call IoQueueWorkItem or IoFreeWorkItem,
    // which take the same mutex.
    lock.unlock();
    Run(queued);
    lock.lock();
    --work.running;
    work.available.notify_all();
  }
}

}  // namespace

void QueueSystemWork(std::function<void()> work) {
  auto& state = Work();
  std::lock_guard lock(state.mutex);
  state.queue.push_back({nullptr, nullptr, nullptr, std::move(work)});
  state.available.notify_one();
}

void StartWork(WorkMode mode, unsigned threads) {
  auto& work = Work();
  std::lock_guard lock(work.mutex);
  work.mode = mode;
  work.stopping = false;
  work.queue.clear();
  if (mode == WorkMode::Thread) {
    // A count of 0 still starts one worker. New threads block on the mutex held here until the
    // setup is finished.
    for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i) work.workers.emplace_back(WorkerLoop);
  }
}

void StopWork() {
  auto& work = Work();
  std::vector<std::thread> workers;
  {
    std::unique_lock lock(work.mutex);
    // With workers this waits until they have taken every item. In manual mode there are none, so
    // it returns at once and leftover items are dropped below without running.
    work.available.wait(lock, [&] { return work.queue.empty() || work.workers.empty(); });
    work.stopping = true;
    work.available.notify_all();
    // The threads are moved out so that they can be joined without the mutex, which they need to
    // finish their last item.
    workers.swap(work.workers);
  }
  for (auto& worker : workers) worker.join();
  std::lock_guard lock(work.mutex);
  work.queue.clear();
  work.mode = WorkMode::Manual;
}

}  // namespace kplat::model::detail

namespace kplat {

using namespace model::detail;

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject) {
  if (deviceObject == nullptr) Fail("IoAllocateWorkItem without a device object");
  if (!Charge(kWorkItemTag, sizeof(IO_WORKITEM))) return nullptr;
  return new IO_WORKITEM{deviceObject, false};
}

void IoFreeWorkItem(PIO_WORKITEM item) {
  {
    auto& work = Work();
    std::lock_guard lock(work.mutex);
    // The queue holds a plain pointer to the item, so freeing it now would leave that entry
    // dangling.
    if (item->queued) Fail("IoFreeWorkItem of a work item that is still queued");
  }
  delete item;
  Discharge(kWorkItemTag, sizeof(IO_WORKITEM));
}

void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE, void* context) {
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) Fail("IoQueueWorkItem above DISPATCH_LEVEL");
  auto& work = Work();
  std::lock_guard lock(work.mutex);
  if (item->queued) Fail("work item queued again before its routine ran");
  item->queued = true;
  work.queue.push_back({item, routine, context, {}});
  work.available.notify_one();
}

}  // namespace kplat

namespace kplat::model {

// Runs items one by one in the calling thread until the queue is empty, including those queued by
// the items it runs, and returns how many ran.
std::size_t RunWorkItems() {
  detail::CheckMayBlock("RunWorkItems");
  auto& work = detail::Work();
  std::size_t ran = 0;
  for (;;) {
    detail::QueuedItem queued;
    {
      std::lock_guard lock(work.mutex);
      if (work.mode != WorkMode::Manual) detail::Fail("RunWorkItems with worker threads");
      if (work.queue.empty()) return ran;
      queued = work.queue.front();
      work.queue.pop_front();
      if (queued.item != nullptr) queued.item->queued = false;
    }
    detail::Run(queued);
    ++ran;
  }
}

std::size_t PendingWorkItems() {
  auto& work = detail::Work();
  std::lock_guard lock(work.mutex);
  // The running items are added so that a worker still inside a routine does not look like
  // finished work.
  return work.queue.size() + work.running;
}

}  // namespace kplat::model
