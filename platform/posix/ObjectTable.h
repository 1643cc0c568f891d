#pragma once

// The session's object table, the Linux stand-in for the object manager. One
// file in the runtime folder, mapped by every process of the session, holds:
// - objects (mutexes, events, sections, device files), named or unnamed, each
//   with its count of holders;
// - holders: one per handle (and per mapped view of a section), each owned by
//   one process. A handle's value is its holder's index and generation, so it
//   names the same object in every process of the session.
// A process that ends without closing its handles leaves holders behind; every
// process that creates, opens or duplicates reaps the holders of dead
// processes, and an object goes with its last holder, as at process exit on
// Windows. A mutex whose owning thread has died is handed to the next waiter as
// abandoned. Waiters sleep on a futex word of the object (or of the table, for
// a wait on two) that every change bumps.

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Handle.h"
#include "platform/SyncObjects.h"

namespace platform::posix {

enum class ObjectKind : std::uint32_t { Free = 0, Mutex = 1, Event = 2, Section = 3, Device = 4 };

// What a handle may do with its object.
inline constexpr std::uint32_t RIGHT_SYNCHRONIZE = 1;  // wait
inline constexpr std::uint32_t RIGHT_MODIFY = 2;       // set, reset, release
inline constexpr std::uint32_t RIGHT_ALL = RIGHT_SYNCHRONIZE | RIGHT_MODIFY;

// A process, robust against the reuse of its id: its start time in clock ticks.
// The id counts in the process's PID namespace (the inode of its ns/pid); a
// process of another namespace sees other processes under that number.
struct ProcessIdentity {
  std::int32_t pid = 0;
  std::uint32_t pidNamespace = 0;
  std::uint64_t startTime = 0;
  bool operator==(const ProcessIdentity&) const = default;
};
static_assert(sizeof(ProcessIdentity) == 16);

inline constexpr std::size_t NAME_CAPACITY = 160;

struct ObjectEntry {
  std::uint32_t kind;  // ObjectKind
  std::uint32_t generation;
  std::uint32_t holders;  // handles and mapped views
  std::uint32_t handles;  // the name goes with the last handle, as on Windows
  std::uint32_t creatorUid;
  std::uint32_t access;      // ObjectAccess
  std::uint32_t changes;     // futex word, bumped by every change
  char name[NAME_CAPACITY];  // "" for an unnamed object
  // Mutex: the owning thread and how often it took the mutex.
  ProcessIdentity owner;
  std::int32_t ownerThread;
  std::uint32_t recursion;
  // Event.
  std::uint32_t manualReset;
  std::uint32_t signaled;
  // Section: its size; its memory is the file SectionFile(index, generation).
  std::uint64_t size;
  // Device: the open file's id at the device backend.
  std::uint64_t fileId;
};

// Every process of the session maps these records; their layout is part of the
// table file's format (checked when a process maps it).
static_assert(sizeof(ObjectEntry) == 240);
static_assert(offsetof(ObjectEntry, owner) == 192);
static_assert(offsetof(ObjectEntry, size) == 224);

struct HolderEntry {
  std::uint32_t inUse;
  std::uint32_t generation;
  std::uint32_t object;
  std::uint32_t rights;
  std::uint32_t isView;  // a mapped view of a section, not a handle
  std::uint32_t reserved;
  ProcessIdentity process;
};

static_assert(sizeof(HolderEntry) == 40);

inline constexpr std::uint32_t OBJECT_COUNT = 512;
inline constexpr std::uint32_t HOLDER_COUNT = 4096;

struct TableMemory {
  std::uint32_t magic;
  std::uint32_t layout;
  std::uint32_t anyChanges;     // futex word for waits on two objects
  std::uint32_t eitherWaiters;  // how many such waits sleep
  pthread_mutex_t lock;         // robust and process-shared
  ObjectEntry objects[OBJECT_COUNT];
  HolderEntry holders[HOLDER_COUNT];
};

ProcessIdentity CurrentProcess();
// False when the process has ended (a zombie counts as ended) or the id is
// reused. Only a process of the caller's own PID namespace, looked up in a
// /proc of that namespace, can be judged; any other counts as alive.
bool ProcessAlive(const ProcessIdentity& process);
bool ThreadAlive(const ProcessIdentity& process, std::int32_t thread);
std::int32_t CurrentThread();

// The table of the current session, locked while the object lives. valid() is
// false when the runtime folder or the table cannot be had.
class LockedTable {
 public:
  LockedTable();
  ~LockedTable();
  LockedTable(const LockedTable&) = delete;
  LockedTable& operator=(const LockedTable&) = delete;

  bool valid() const { return memory_ != nullptr; }
  TableMemory& memory() { return *memory_; }
  // The runtime folder the table lives in.
  const std::string& folder() const;

  // The object behind a handle of the calling process whose rights include
  // required; null when the handle is not open in this process. As on Windows,
  // a handle means something only in the process that holds it: another
  // process reaches the object only through a copy of its own.
  ObjectEntry* Resolve(Handle handle, std::uint32_t required, std::uint32_t* index = nullptr,
                       HolderEntry** holder = nullptr);
  // The holder behind a handle that the process pid holds; null when that
  // process holds no such handle.
  HolderEntry* HolderOf(Handle handle, std::int32_t pid);
  std::uint32_t IndexOf(const ObjectEntry* object) const {
    return static_cast<std::uint32_t>(object - memory_->objects);
  }

  // Releases the holders of processes that have ended.
  void ReapDeadHolders();
  // The live object of that kind and name, or null. otherKind reports whether a
  // live object of that name has another kind (then the name cannot be used).
  ObjectEntry* FindNamed(std::string_view fullName, ObjectKind kind, bool& otherKind);
  // A fresh object; null when the table is full.
  ObjectEntry* NewObject(ObjectKind kind, std::string_view fullName, ObjectAccess access);
  // Whether the calling user may open the object.
  bool MayOpen(const ObjectEntry& object) const;
  // A new holder of the object for the calling process; NO_HANDLE when full.
  Handle AddHolder(ObjectEntry& object, std::uint32_t rights, bool isView = false);
  // Drops a holder; the object goes with its last one.
  void DropHolder(HolderEntry& holder);

  // Wakes the waiters of an object after a change.
  void Changed(ObjectEntry& object);

 private:
  void DestroyObject(ObjectEntry& object);

  TableMemory* memory_ = nullptr;
  const std::string* folder_ = nullptr;
};

// "Local\X", "Global\X" and "X" (which means "Local\X") to the stored form.
std::string FullName(std::string_view name);

// The file that holds a section's memory.
std::string SectionFile(const std::string& folder, std::uint32_t index, std::uint32_t generation);

// Sleeps until the word differs from expected, a wake-up comes or timeoutMs
// passes (a wait may also end early; callers re-check).
void FutexWait(std::uint32_t* word, std::uint32_t expected, std::uint32_t timeoutMs);
void FutexWakeAll(std::uint32_t* word);

}  // namespace platform::posix
