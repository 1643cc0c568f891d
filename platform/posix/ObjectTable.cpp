#include "ObjectTable.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "platform/StandInPaths.h"

namespace platform::posix {
namespace {

constexpr std::uint32_t kMagic = 0x4B4F424A;  // "KOBJ"
constexpr std::uint32_t kLayout = sizeof(TableMemory);

// /proc/<pid>[/task/<tid>]/stat: the state letter and the start time (field 22).
// The command name may hold spaces and parentheses, so fields count from the
// last ")".
bool ReadStat(const std::string& path, char& state, std::uint64_t& startTime) {
  char text[1024];
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[length] = '\0';
  const char* rest = std::strrchr(text, ')');
  if (rest == nullptr) return false;
  rest += 2;
  state = *rest;
  for (int field = 3; field < 22; ++field) {
    rest = std::strchr(rest, ' ');
    if (rest == nullptr) return false;
    ++rest;
  }
  startTime = std::strtoull(rest, nullptr, 10);
  return true;
}

bool Running(char state) { return state != 'Z' && state != 'X' && state != 'x'; }

struct MappedTable {
  TableMemory* memory = nullptr;
  std::string folder;
};

// Whether the table file still needs its first layout: it is empty, or the
// process that laid it out died before the magic, written last, was there. No
// one has used such a table: every process checks the magic before use.
bool Unfinished(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  if (info.st_size == 0) return true;
  std::uint32_t magic = 0;
  return ::pread(fd, &magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) && magic == 0;
}

// Maps (and on first use lays out) the table of a runtime folder. The file lock
// serialises the first layout between processes.
TableMemory* MapTable(const std::string& folder) {
  const std::string path = folder + "/objects";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  TableMemory* memory = nullptr;
  if (::flock(fd, LOCK_EX) == 0) {
    const bool fresh = Unfinished(fd);
    // Emptied first, so that a table whose first layout never finished starts from zeros.
    if (!fresh || (::ftruncate(fd, 0) == 0 && ::ftruncate(fd, sizeof(TableMemory)) == 0)) {
      void* address = ::mmap(nullptr, sizeof(TableMemory), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (address != MAP_FAILED) memory = static_cast<TableMemory*>(address);
    }
    if (memory != nullptr && fresh) {
      pthread_mutexattr_t attributes;
      pthread_mutexattr_init(&attributes);
      pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
      pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
      pthread_mutex_init(&memory->lock, &attributes);
      pthread_mutexattr_destroy(&attributes);
      memory->layout = kLayout;
      __atomic_store_n(&memory->magic, kMagic, __ATOMIC_RELEASE);
    }
    if (memory != nullptr &&
        (__atomic_load_n(&memory->magic, __ATOMIC_ACQUIRE) != kMagic || memory->layout != kLayout)) {
      ::munmap(memory, sizeof(TableMemory));
      memory = nullptr;
    }
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return memory;
}

// Every table this process has mapped, by runtime folder, and the folder each
// KEMVO_ROOT seen so far leads to. Never destroyed: handles are closed and views
// unmapped from static destructors at exit (a library's process-wide state),
// which may run after any static of this file would have gone.
struct MappedTables {
  std::mutex lock;
  std::map<std::string, MappedTable> byFolder;
  std::map<std::string, const MappedTable*> byRoot;
};

MappedTables& Tables() {
  static MappedTables* const tables = new MappedTables;
  return *tables;
}

// The table of the current KEMVO_ROOT. Tables stay mapped for the life of the
// process; a thread's last answer is reused while KEMVO_ROOT is unchanged, so
// that a wait on the audio thread allocates nothing. The per-thread cache is a
// plain pointer into Tables(), so a thread's exit leaves nothing to destroy that
// a later destructor could still need.
const MappedTable* CurrentTable() {
  thread_local const std::pair<const std::string, const MappedTable*>* cached = nullptr;
  const char* root = std::getenv("KEMVO_ROOT");
  const char* rootText = root != nullptr ? root : "";
  if (cached != nullptr && cached->first == rootText) return cached->second;

  MappedTables& tables = Tables();
  std::lock_guard<std::mutex> guard(tables.lock);
  const std::string folder = RuntimeFolder();
  if (folder.empty()) return nullptr;
  auto found = tables.byFolder.find(folder);
  if (found == tables.byFolder.end()) {
    TableMemory* memory = MapTable(folder);
    if (memory == nullptr) return nullptr;
    found = tables.byFolder.emplace(folder, MappedTable{memory, folder}).first;
  }
  // An entry, once made, never changes: other threads read it without the lock.
  cached = &*tables.byRoot.try_emplace(rootText, &found->second).first;
  return cached->second;
}

Handle MakeHandle(std::uint32_t index, std::uint32_t generation) {
  return (static_cast<Handle>(generation) << 32) | (index + 1);
}

// Read from /proc once per process (again in a forked child); any thread may
// be the first to ask.
struct KnownProcess {
  ProcessIdentity identity;
  bool procIsOwn = false;  // /proc numbers processes as this process's namespace does
};

const KnownProcess& Known() {
  static std::mutex lock;
  static KnownProcess known;
  static std::atomic<std::int32_t> knownPid{0};
  const std::int32_t pid = ::getpid();
  if (knownPid.load(std::memory_order_acquire) == pid) return known;
  std::lock_guard<std::mutex> guard(lock);
  if (knownPid.load(std::memory_order_relaxed) != pid) {
    known = KnownProcess{};
    known.identity.pid = pid;
    char state = 0;
    ReadStat("/proc/self/stat", state, known.identity.startTime);
    struct stat pidNamespace {};
    if (::stat("/proc/self/ns/pid", &pidNamespace) == 0)
      known.identity.pidNamespace = static_cast<std::uint32_t>(pidNamespace.st_ino);
    char self[32] = {};
    const ssize_t length = ::readlink("/proc/self", self, sizeof self - 1);
    known.procIsOwn =
        length > 0 && std::string(self, static_cast<std::size_t>(length)) == std::to_string(pid);
    knownPid.store(pid, std::memory_order_release);
  }
  return known;
}

// Whether the process's liveness can be read from /proc here.
bool Judgeable(const ProcessIdentity& process) {
  const KnownProcess& self = Known();
  return self.procIsOwn && process.pidNamespace == self.identity.pidNamespace;
}

}  // namespace

ProcessIdentity CurrentProcess() { return Known().identity; }

// Cached per thread; a forked child's thread asks again.
std::int32_t CurrentThread() {
  thread_local std::int32_t pid = 0;
  thread_local std::int32_t thread = 0;
  if (pid != ::getpid()) {
    pid = ::getpid();
    thread = static_cast<std::int32_t>(::syscall(SYS_gettid));
  }
  return thread;
}

bool ProcessAlive(const ProcessIdentity& process) {
  if (!Judgeable(process)) return true;
  char state = 0;
  std::uint64_t startTime = 0;
  if (!ReadStat("/proc/" + std::to_string(process.pid) + "/stat", state, startTime)) return false;
  return Running(state) && startTime == process.startTime;
}

bool ThreadAlive(const ProcessIdentity& process, std::int32_t thread) {
  if (!Judgeable(process)) return true;
  if (!ProcessAlive(process)) return false;
  char state = 0;
  std::uint64_t startTime = 0;
  const std::string path =
      "/proc/" + std::to_string(process.pid) + "/task/" + std::to_string(thread) + "/stat";
  return ReadStat(path, state, startTime) && Running(state);
}

std::string FullName(std::string_view name) {
  if (name.empty()) return {};
  if (name.starts_with("Global\\") || name.starts_with("Local\\")) return std::string(name);
  return "Local\\" + std::string(name);
}

std::string SectionFile(const std::string& folder, std::uint32_t index, std::uint32_t generation) {
  return folder + "/section-" + std::to_string(index) + "-" + std::to_string(generation);
}

void FutexWait(std::uint32_t* word, std::uint32_t expected, std::uint32_t timeoutMs) {
  struct timespec timeout {};
  timeout.tv_sec = timeoutMs / 1000;
  timeout.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
  ::syscall(SYS_futex, word, FUTEX_WAIT, expected, &timeout, nullptr, 0);
}

void FutexWakeAll(std::uint32_t* word) {
  ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

LockedTable::LockedTable() {
  const MappedTable* table = CurrentTable();
  if (table == nullptr) return;
  const int result = pthread_mutex_lock(&table->memory->lock);
  // A process that died inside the lock left at most one small update unfinished;
  // the entries stay usable, and dead holders are reaped as usual.
  if (result == EOWNERDEAD) pthread_mutex_consistent(&table->memory->lock);
  if (result != 0 && result != EOWNERDEAD) return;
  memory_ = table->memory;
  folder_ = &table->folder;
}

LockedTable::~LockedTable() {
  if (memory_ != nullptr) pthread_mutex_unlock(&memory_->lock);
}

const std::string& LockedTable::folder() const { return *folder_; }

ObjectEntry* LockedTable::Resolve(Handle handle, std::uint32_t required, std::uint32_t* index,
                                  HolderEntry** holder) {
  HolderEntry* entry = HolderOf(handle, ::getpid());
  if (entry == nullptr || !(entry->process == CurrentProcess())) return nullptr;
  if ((entry->rights & required) != required) return nullptr;
  if (index != nullptr) *index = entry->object;
  if (holder != nullptr) *holder = entry;
  return &memory_->objects[entry->object];
}

HolderEntry* LockedTable::HolderOf(Handle handle, std::int32_t pid) {
  const std::uint64_t slot = (handle & 0xFFFFFFFFu);
  if (slot == 0 || slot > HOLDER_COUNT) return nullptr;
  HolderEntry& entry = memory_->holders[slot - 1];
  if (!entry.inUse || entry.isView || entry.generation != static_cast<std::uint32_t>(handle >> 32))
    return nullptr;
  if (entry.process.pid != pid || entry.process.pidNamespace != CurrentProcess().pidNamespace) return nullptr;
  if (memory_->objects[entry.object].kind == static_cast<std::uint32_t>(ObjectKind::Free)) return nullptr;
  return &entry;
}

void LockedTable::ReapDeadHolders() {
  const ProcessIdentity self = CurrentProcess();
  // One look at /proc per process, however many holders it has. A process is
  // known by its id, namespace and start time: a dead holder whose id a live
  // process has taken since must not take the live one's holders with it.
  std::map<std::tuple<std::int32_t, std::uint32_t, std::uint64_t>, bool> alive;
  for (HolderEntry& holder : memory_->holders) {
    if (!holder.inUse || holder.process == self) continue;
    const std::tuple<std::int32_t, std::uint32_t, std::uint64_t> identity{
        holder.process.pid, holder.process.pidNamespace, holder.process.startTime};
    auto known = alive.find(identity);
    if (known == alive.end()) known = alive.emplace(identity, ProcessAlive(holder.process)).first;
    if (!known->second) DropHolder(holder);
  }
}

ObjectEntry* LockedTable::FindNamed(std::string_view fullName, ObjectKind kind, bool& otherKind) {
  otherKind = false;
  if (fullName.empty()) return nullptr;
  for (ObjectEntry& object : memory_->objects) {
    // Names compare exactly: the names of kernel objects are case-sensitive.
    if (object.kind == static_cast<std::uint32_t>(ObjectKind::Free) || fullName != object.name) continue;
    if (object.kind == static_cast<std::uint32_t>(kind)) return &object;
    otherKind = true;
    return nullptr;
  }
  return nullptr;
}

ObjectEntry* LockedTable::NewObject(ObjectKind kind, std::string_view fullName, ObjectAccess access) {
  if (fullName.size() >= NAME_CAPACITY) return nullptr;
  for (ObjectEntry& object : memory_->objects) {
    if (object.kind != static_cast<std::uint32_t>(ObjectKind::Free)) continue;
    const std::uint32_t generation = object.generation + 1;
    const std::uint32_t changes = object.changes;
    object = ObjectEntry{};
    object.kind = static_cast<std::uint32_t>(kind);
    object.generation = generation;
    object.changes = changes;
    object.creatorUid = ::geteuid();
    object.access = static_cast<std::uint32_t>(access);
    std::memcpy(object.name, fullName.data(), fullName.size());
    return &object;
  }
  return nullptr;
}

bool LockedTable::MayOpen(const ObjectEntry& object) const {
  const uid_t uid = ::geteuid();
  return uid == 0 || uid == object.creatorUid ||
         object.access == static_cast<std::uint32_t>(ObjectAccess::Everyone);
}

Handle LockedTable::AddHolder(ObjectEntry& object, std::uint32_t rights, bool isView) {
  for (std::uint32_t i = 0; i < HOLDER_COUNT; ++i) {
    HolderEntry& holder = memory_->holders[i];
    if (holder.inUse) continue;
    holder.generation = holder.generation + 1 == 0 ? 1 : holder.generation + 1;
    holder.inUse = 1;
    holder.object = IndexOf(&object);
    holder.rights = rights;
    holder.isView = isView ? 1 : 0;
    holder.process = CurrentProcess();
    ++object.holders;
    if (!isView) ++object.handles;
    return MakeHandle(i, holder.generation);
  }
  return NO_HANDLE;
}

void LockedTable::DropHolder(HolderEntry& holder) {
  ObjectEntry& object = memory_->objects[holder.object];
  holder.inUse = 0;
  if (!holder.isView && object.handles > 0 && --object.handles == 0) object.name[0] = '\0';
  if (object.holders > 0 && --object.holders == 0) DestroyObject(object);
}

void LockedTable::DestroyObject(ObjectEntry& object) {
  if (object.kind == static_cast<std::uint32_t>(ObjectKind::Section)) {
    ::unlink(SectionFile(*folder_, IndexOf(&object), object.generation).c_str());
  }
  object.kind = static_cast<std::uint32_t>(ObjectKind::Free);
  object.name[0] = '\0';
  Changed(object);  // waiters on a handle of it fail from now on
}

void LockedTable::Changed(ObjectEntry& object) {
  __atomic_add_fetch(&object.changes, 1, __ATOMIC_SEQ_CST);
  FutexWakeAll(&object.changes);
  if (__atomic_load_n(&memory_->eitherWaiters, __ATOMIC_SEQ_CST) > 0) {
    __atomic_add_fetch(&memory_->anyChanges, 1, __ATOMIC_SEQ_CST);
    FutexWakeAll(&memory_->anyChanges);
  }
}

}  // namespace platform::posix
