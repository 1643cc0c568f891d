#include "platform/SyncObjects.h"

#include <time.h>

#include <algorithm>

#include "ObjectTable.h"

namespace platform {
namespace {

using posix::LockedTable;
using posix::ObjectEntry;
using posix::ObjectKind;

// A waiter looks again at least this often, so that it sees a mutex whose owner
// died (nobody wakes it for that).
constexpr std::uint32_t kOwnerCheckMs = 50;

std::uint64_t NowMs() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

CreatedObject CreateOrOpen(ObjectKind kind, std::string_view name, ObjectAccess access,
                           void (*initialise)(ObjectEntry&, bool, bool), bool flagA, bool flagB) {
  LockedTable table;
  if (!table.valid()) return {};
  table.ReapDeadHolders();
  const std::string fullName = posix::FullName(name);
  bool otherKind = false;
  if (ObjectEntry* existing = table.FindNamed(fullName, kind, otherKind)) {
    if (!table.MayOpen(*existing)) return {};
    return {table.AddHolder(*existing, posix::RIGHT_ALL), true};
  }
  if (otherKind) return {};
  ObjectEntry* object = table.NewObject(kind, fullName, access);
  if (object == nullptr) return {};
  initialise(*object, flagA, flagB);
  const Handle handle = table.AddHolder(*object, posix::RIGHT_ALL);
  if (handle == NO_HANDLE) object->kind = static_cast<std::uint32_t>(ObjectKind::Free);
  return {handle, false};
}

Handle OpenExisting(ObjectKind kind, std::string_view name, std::uint32_t rights) {
  if (name.empty()) return NO_HANDLE;
  LockedTable table;
  if (!table.valid()) return NO_HANDLE;
  table.ReapDeadHolders();
  bool otherKind = false;
  ObjectEntry* object = table.FindNamed(posix::FullName(name), kind, otherKind);
  if (object == nullptr || !table.MayOpen(*object)) return NO_HANDLE;
  return table.AddHolder(*object, rights);
}

// Takes the object when it is free (under the table lock): an event that is set
// (an auto-reset one is cleared by the take), or a mutex that is free, owned by
// the calling thread, or owned by a thread that has ended (abandoned). Whether
// the owner lives is asked of /proc only when checkOwner is set: not on a
// waiter's first look, which stays cheap for the audio thread.
bool TryTake(LockedTable& table, ObjectEntry& object, bool checkOwner, WaitStatus& status) {
  if (object.kind == static_cast<std::uint32_t>(ObjectKind::Event)) {
    if (!object.signaled) return false;
    if (!object.manualReset) object.signaled = 0;
    status = WaitStatus::Signaled;
    return true;
  }
  const posix::ProcessIdentity self = posix::CurrentProcess();
  const std::int32_t thread = posix::CurrentThread();
  if (object.recursion > 0) {
    if (object.owner == self && object.ownerThread == thread) {
      ++object.recursion;
      status = WaitStatus::Signaled;
      return true;
    }
    if (!checkOwner || posix::ThreadAlive(object.owner, object.ownerThread)) return false;
    status = WaitStatus::Abandoned;
  } else {
    status = WaitStatus::Signaled;
  }
  object.owner = self;
  object.ownerThread = thread;
  object.recursion = 1;
  table.Changed(object);
  return true;
}

bool IsWaitable(const ObjectEntry& object) {
  return object.kind == static_cast<std::uint32_t>(ObjectKind::Mutex) ||
         object.kind == static_cast<std::uint32_t>(ObjectKind::Event);
}

// The wait loop of one or two objects. Under the lock it tries each object in
// order; otherwise it notes the futex word and sleeps on it outside the lock, so
// a change made in between ends the sleep at once.
EitherWait WaitFor(const Handle* handles, int count, std::uint32_t timeoutMs) {
  const std::uint64_t start = NowMs();
  bool registered = false;
  bool checkOwners = timeoutMs == 0;
  EitherWait result;
  for (;;) {
    std::uint32_t* word = nullptr;
    std::uint32_t seen = 0;
    bool hasMutex = false;
    {
      LockedTable table;
      if (!table.valid()) break;
      if (registered) {
        __atomic_sub_fetch(&table.memory().eitherWaiters, 1, __ATOMIC_SEQ_CST);
        registered = false;
      }
      bool failed = false;
      for (int i = 0; i < count && !failed; ++i) {
        ObjectEntry* object = table.Resolve(handles[i], posix::RIGHT_SYNCHRONIZE);
        if (object == nullptr || !IsWaitable(*object)) {
          failed = true;
          break;
        }
        hasMutex = hasMutex || object->kind == static_cast<std::uint32_t>(ObjectKind::Mutex);
        WaitStatus status = WaitStatus::Failed;
        if (TryTake(table, *object, checkOwners, status)) {
          result.status = status;
          result.index = i;
          return result;
        }
        word = &object->changes;
      }
      if (failed) break;
      if (count > 1) {
        word = &table.memory().anyChanges;
        __atomic_add_fetch(&table.memory().eitherWaiters, 1, __ATOMIC_SEQ_CST);
        registered = true;
      }
      seen = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    }
    const std::uint64_t elapsed = NowMs() - start;
    if (timeoutMs != WAIT_FOREVER_MS && elapsed >= timeoutMs) {
      result.status = WaitStatus::TimedOut;
      break;
    }
    std::uint32_t slice =
        timeoutMs == WAIT_FOREVER_MS ? kOwnerCheckMs * 20 : timeoutMs - static_cast<std::uint32_t>(elapsed);
    if (hasMutex) slice = std::min(slice, kOwnerCheckMs);
    posix::FutexWait(word, seen, slice);
    checkOwners = true;
  }
  if (registered) {
    LockedTable table;
    if (table.valid()) __atomic_sub_fetch(&table.memory().eitherWaiters, 1, __ATOMIC_SEQ_CST);
  }
  return result;
}

}  // namespace

CreatedObject CreateOrOpenMutex(std::string_view name, bool initiallyOwned, ObjectAccess access) {
  CreatedObject created = CreateOrOpen(
      ObjectKind::Mutex, name, access,
      [](ObjectEntry& object, bool owned, bool) {
        if (!owned) return;
        object.owner = posix::CurrentProcess();
        object.ownerThread = posix::CurrentThread();
        object.recursion = 1;
      },
      initiallyOwned, false);
  return created;
}

Handle OpenExistingMutex(std::string_view name) {
  return OpenExisting(ObjectKind::Mutex, name, posix::RIGHT_SYNCHRONIZE);
}

bool ReleaseMutexHandle(Handle mutex) {
  LockedTable table;
  if (!table.valid()) return false;
  ObjectEntry* object = table.Resolve(mutex, posix::RIGHT_SYNCHRONIZE);
  if (object == nullptr || object->kind != static_cast<std::uint32_t>(ObjectKind::Mutex)) return false;
  // Only the owning thread may release, as on Windows.
  if (object->recursion == 0 || !(object->owner == posix::CurrentProcess()) ||
      object->ownerThread != posix::CurrentThread()) {
    return false;
  }
  if (--object->recursion == 0) {
    object->owner = {};
    object->ownerThread = 0;
    table.Changed(*object);
  }
  return true;
}

CreatedObject CreateOrOpenEvent(std::string_view name, EventReset reset, bool initiallySet,
                                ObjectAccess access) {
  return CreateOrOpen(
      ObjectKind::Event, name, access,
      [](ObjectEntry& object, bool manual, bool set) {
        object.manualReset = manual ? 1 : 0;
        object.signaled = set ? 1 : 0;
      },
      reset == EventReset::Manual, initiallySet);
}

Handle OpenEventToSet(std::string_view name) {
  return OpenExisting(ObjectKind::Event, name, posix::RIGHT_MODIFY);
}

namespace {

bool SetEventState(Handle event, bool signaled) {
  LockedTable table;
  if (!table.valid()) return false;
  ObjectEntry* object = table.Resolve(event, posix::RIGHT_MODIFY);
  if (object == nullptr || object->kind != static_cast<std::uint32_t>(ObjectKind::Event)) return false;
  object->signaled = signaled ? 1 : 0;
  if (signaled) table.Changed(*object);
  return true;
}

}  // namespace

bool SetEventHandle(Handle event) { return SetEventState(event, true); }

bool ResetEventHandle(Handle event) { return SetEventState(event, false); }

WaitStatus WaitForObject(Handle object, std::uint32_t timeoutMs) {
  return WaitFor(&object, 1, timeoutMs).status;
}

EitherWait WaitForEither(Handle first, Handle second, std::uint32_t timeoutMs) {
  const Handle handles[2] = {first, second};
  return WaitFor(handles, 2, timeoutMs);
}

}  // namespace platform
