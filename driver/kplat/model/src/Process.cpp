// Processes, handle tables, object references and exit notification.

#include <algorithm>

#include "Fail.h"
#include "Model.h"
#include "Objects.h"

namespace kplat {
// Types are told apart by the address of their object, as in ObReferenceObjectByHandle, not by
// kind.
struct OBJECT_TYPE {
  int kind;
};
namespace {
OBJECT_TYPE eventObjectType{1};
}
POBJECT_TYPE ExEventObjectType = &eventObjectType;
}  // namespace kplat

namespace kplat::model::detail {
namespace {

constexpr std::uint64_t kFirstHandle = 0x0000000100000004;  // above 32 bits, so truncation shows

// State shared by all processes, guarded by one mutex; each process's handle table has its own.
struct ProcessRegistry {
  std::mutex mutex;
  // Held by pointer, so an EPROCESS keeps its address when the vector grows. Exited processes stay
  // here until ResetProcesses.
  std::vector<std::unique_ptr<EPROCESS>> processes;
  std::uint32_t nextPid = 1000;
  // One counter serves every process, so a handle value is not repeated in another process's table
  // until ResetProcesses restarts it.
  std::uint64_t nextHandle = kFirstHandle;
  std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE_EX> notifyRoutines;
  // The shared pointer keeps the object alive after its last handle closes, for as long as the
  // driver holds a count.
  struct Reference {
    std::shared_ptr<ObjectBase> object;
    LONG count;
  };
  // Keyed by the pointer the driver was given, which for an event is the address of its inner
  // event and not of the object.
  std::map<void*, Reference> references;  // objects referenced by the driver
};

ProcessRegistry& Registry() {
  static ProcessRegistry registry;
  return registry;
}

EPROCESS systemProcess{4, "System", true, {}, {}, {}, false, 0};

// Compares addresses only, so any pointer may be passed. It locks the registry mutex itself and
// must be called before the caller takes it.
bool IsProcess(void* object) {
  if (object == &systemProcess) return true;
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  return std::any_of(registry.processes.begin(), registry.processes.end(),
                     [&](const auto& process) { return process.get() == object; });
}

// Maps an object to the pointer the driver works with: the embedded event for an event object, the
// object itself otherwise.
void* ReferencedPointer(ObjectBase* object) {
  if (object->kind == ObjectBase::Kind::Event) return &static_cast<EventObject*>(object)->event;
  return object;
}

// Returns a copy, so that routines run without the registry mutex and may register, unregister or
// reference objects themselves.
std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE_EX> NotifyRoutines() {
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  return registry.notifyRoutines;
}

}  // namespace

EPROCESS* SystemProcess() { return &systemProcess; }

EPROCESS* CurrentProcess() {
  // A thread with no process set counts as running in the system process.
  EPROCESS* process = Thread().process;
  return process != nullptr ? process : &systemProcess;
}

EPROCESS* CreateProcess(const std::string& name, bool admin) {
  EPROCESS* process = nullptr;
  {
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    // Registered before the notify routines run, so that a routine can already take a reference on
    // the process. Pids advance by 4: 1000, 1004, 1008.
    registry.processes.push_back(std::make_unique<EPROCESS>());
    process = registry.processes.back().get();
    process->pid = registry.nextPid;
    registry.nextPid += 4;
  }
  process->name = name;
  process->admin = admin;
  // A non-null info marks a creation; ExitProcess passes null to the same routines.
  PS_CREATE_NOTIFY_INFO info{sizeof(PS_CREATE_NOTIFY_INFO)};
  for (auto routine : NotifyRoutines()) {
    AsSystem([&] { routine(process, reinterpret_cast<HANDLE>(std::uintptr_t{process->pid}), &info); });
  }
  return process;
}

std::uint64_t InsertHandle(EPROCESS* process, std::shared_ptr<ObjectBase> object, ACCESS_MASK access) {
  std::uint64_t handle = 0;
  {
    auto& registry = Registry();
    std::lock_guard lock(registry.mutex);
    handle = registry.nextHandle;
    registry.nextHandle += 4;
  }
  // Counted before the handle becomes visible in the table, so that a close right after cannot
  // bring the count below zero.
  ++object->handleCount;
  std::lock_guard lock(process->mutex);
  if (process->exited) Fail("handle inserted into exited process %u", process->pid);
  process->handles.emplace(handle, HandleEntry{std::move(object), access});
  return handle;
}

// The entry is copied out, and its shared pointer keeps the object valid even if another thread
// closes the handle afterwards.
bool LookupHandle(EPROCESS* process, std::uint64_t handle, HandleEntry* entry) {
  std::lock_guard lock(process->mutex);
  auto found = process->handles.find(handle);
  if (found == process->handles.end()) return false;
  *entry = found->second;
  return true;
}

bool CloseHandle(EPROCESS* process, std::uint64_t handle) {
  std::shared_ptr<ObjectBase> object;
  {
    std::lock_guard lock(process->mutex);
    auto found = process->handles.find(handle);
    if (found == process->handles.end()) return false;
    // Moved out of the table so that the object outlives the erase and LastHandleClosed can run
    // without the process mutex.
    object = std::move(found->second.object);
    process->handles.erase(found);
  }
  if (--object->handleCount == 0) {
    ThreadState& thread = Thread();
    EPROCESS* saved = thread.process;
    // The last close runs in the context of the handle's owner, whichever thread calls; the
    // previous process is put back after it.
    thread.process = process;
    object->LastHandleClosed();
    thread.process = saved;
  }
  return true;
}

// The order matters: notify routines run while the handles are still open, then the handles close,
// and only then are leftover mappings checked, so that both earlier steps can remove them.
void ExitProcess(EPROCESS* process) {
  for (auto routine : NotifyRoutines()) {
    ThreadState& thread = Thread();
    EPROCESS* saved = thread.process;
    thread.process = process;
    routine(process, reinterpret_cast<HANDLE>(std::uintptr_t{process->pid}), nullptr);
    thread.process = saved;
  }
  // Values are collected first because CloseHandle takes the process mutex and erases from the
  // table. A handle closed in the meantime just makes it return false.
  std::vector<std::uint64_t> handles;
  {
    std::lock_guard lock(process->mutex);
    for (const auto& entry : process->handles) handles.push_back(entry.first);
  }
  for (std::uint64_t handle : handles) CloseHandle(process, handle);
  std::lock_guard lock(process->mutex);
  if (!process->mappings.empty()) {
    Fail("process %u (%s) exited with %zu user mapping(s) of locked pages still in place", process->pid,
         process->name.c_str(), process->mappings.size());
  }
  // From here on InsertHandle fails for this process.
  process->exited = true;
}

// Process references are counted in each EPROCESS and those on other objects in the registry, so
// both places are checked.
void CheckObjectsAtTeardown() {
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  if (!registry.references.empty()) {
    Fail("%zu object(s) still referenced by the driver at teardown", registry.references.size());
  }
  for (const auto& process : registry.processes) {
    if (process->userSideAlive) {
      Fail("process %u (%s) outlives the session: destroy user processes before the session", process->pid,
           process->name.c_str());
    }
    if (process->driverReferences != 0) {
      Fail("process %u still referenced by the driver at teardown (%d)", process->pid,
           process->driverReferences);
    }
  }
  if (systemProcess.driverReferences != 0) Fail("system process still referenced by the driver at teardown");
  if (!registry.notifyRoutines.empty()) Fail("process notify routine still registered at teardown");
}

// The system process is a static object and is cleared field by field, while the others are
// destroyed. Handle numbering restarts; nextPid carries on.
void ResetProcesses() {
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.references.clear();
  registry.notifyRoutines.clear();
  registry.processes.clear();
  registry.nextHandle = kFirstHandle;
  systemProcess.driverReferences = 0;
  systemProcess.handles.clear();
  systemProcess.mappings.clear();
}

}  // namespace kplat::model::detail

namespace kplat {

using namespace model::detail;

PEPROCESS PsGetCurrentProcess() { return CurrentProcess(); }

HANDLE PsGetProcessId(PEPROCESS process) { return reinterpret_cast<HANDLE>(std::uintptr_t{process->pid}); }

void KeStackAttachProcess(PEPROCESS process, KAPC_STATE* apcState) {
  if (KeGetCurrentIrql() > APC_LEVEL) Fail("KeStackAttachProcess at DISPATCH_LEVEL");
  // CurrentProcess is never null, so a thread without a process saves the system process here, and
  // detaching turns that back into null.
  apcState->SavedProcess = CurrentProcess();
  Thread().process = process;
}

void KeUnstackDetachProcess(KAPC_STATE* apcState) {
  Thread().process = apcState->SavedProcess == &systemProcess ? nullptr : apcState->SavedProcess;
}

// Processes carry their own counter and accept a first reference here. Any other object must
// already be in the registry, put there by ObReferenceObjectByHandle.
void ObReferenceObject(void* object) {
  if (IsProcess(object)) {
    InterlockedIncrement(&static_cast<EPROCESS*>(object)->driverReferences);
    return;
  }
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  auto found = registry.references.find(object);
  if (found == registry.references.end())
    Fail("ObReferenceObject of %p, which the driver holds no reference on", object);
  ++found->second.count;
}

void ObDereferenceObject(void* object) {
  if (IsProcess(object)) {
    // The decrement yields the new value, so going from 0 to -1 is the release without a
    // reference.
    if (InterlockedDecrement(&static_cast<EPROCESS*>(object)->driverReferences) < 0) {
      Fail("ObDereferenceObject of process %u without a reference", static_cast<EPROCESS*>(object)->pid);
    }
    return;
  }
  // Declared before the lock and therefore destroyed after it: if this was the last owner, the
  // object's destructor runs without the registry mutex.
  std::shared_ptr<ObjectBase> last;
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  auto found = registry.references.find(object);
  if (found == registry.references.end()) Fail("ObDereferenceObject of %p, which holds no reference", object);
  if (--found->second.count == 0) {
    last = std::move(found->second.object);
    registry.references.erase(found);
  }
}

// Looks the handle up in the process the thread is attached to, so the result depends on
// KeStackAttachProcess. On success the driver owes one ObDereferenceObject.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                                   KPROCESSOR_MODE accessMode, void** object, void*) {
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) Fail("ObReferenceObjectByHandle above PASSIVE_LEVEL");
  HandleEntry entry;
  if (!LookupHandle(CurrentProcess(), reinterpret_cast<std::uintptr_t>(handle), &entry)) {
    return wendrix::STATUS_INVALID_HANDLE;
  }
  // Only the event type is checked; with any other type argument, null included, the object's kind
  // is not compared.
  if (objectType == ExEventObjectType && entry.object->kind != ObjectBase::Kind::Event) {
    return wendrix::STATUS_OBJECT_TYPE_MISMATCH;
  }
  // Every requested bit must have been granted: asking for 3 on a handle with access 1 leaves 1
  // and is denied. Kernel-mode callers skip the check.
  if (accessMode == UserMode && (entry.access & desiredAccess) != desiredAccess)
    return wendrix::STATUS_ACCESS_DENIED;
  void* pointer = ReferencedPointer(entry.object.get());
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  // A first reference creates the entry with count 0, raised to 1 below; later ones, through any
  // handle to the object, share it.
  auto& reference = registry.references[pointer];
  reference.object = entry.object;
  ++reference.count;
  *object = pointer;
  return STATUS_SUCCESS;
}

bool SeTokenIsAdmin(PEPROCESS process) { return process->admin; }

// A routine can be registered once. Adding it again and removing one that is not registered both
// return STATUS_INVALID_PARAMETER and leave the list unchanged.
NTSTATUS PsSetCreateProcessNotifyRoutineEx(PCREATE_PROCESS_NOTIFY_ROUTINE_EX routine, bool remove) {
  auto& registry = Registry();
  std::lock_guard lock(registry.mutex);
  auto found = std::find(registry.notifyRoutines.begin(), registry.notifyRoutines.end(), routine);
  if (remove) {
    if (found == registry.notifyRoutines.end()) return wendrix::STATUS_INVALID_PARAMETER;
    registry.notifyRoutines.erase(found);
    return STATUS_SUCCESS;
  }
  if (found != registry.notifyRoutines.end()) return wendrix::STATUS_INVALID_PARAMETER;
  registry.notifyRoutines.push_back(routine);
  return STATUS_SUCCESS;
}

}  // namespace kplat
