#pragma once
// Simulated processes, their handle tables and user mappings, and the
// objects that handles refer to.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kplat/Kernel.h"

namespace kplat::model::detail {

struct ObjectBase {
  enum class Kind { Event, File };
  explicit ObjectBase(Kind kind) : kind(kind) {}
  virtual ~ObjectBase() = default;
  // Runs in the process that closed the last handle, at PASSIVE_LEVEL.
  virtual void LastHandleClosed() {}

  const Kind kind;
  std::atomic<int> handleCount{0};
};

struct EventObject : ObjectBase {
  EventObject() : ObjectBase(Kind::Event) {}
  ~EventObject() override;
  // Also signals an eventfd (owned) at every KeSetEvent: an event waited on in another OS process.
  void SignalAlso(int eventFd);
  KEVENT event{};
};

struct HandleEntry {
  std::shared_ptr<ObjectBase> object;
  ACCESS_MASK access;
};

struct UserMapping {
  char* userAddress;  // what the driver hands to user code
  char* mapBase;
  std::size_t mapLength;
  const MDL* mdl;
  int fd;                    // the shared memory mapped (owned by the pool)
  std::uint64_t fileOffset;  // of mapBase in it
  std::uint64_t serial;      // distinct for every mapping made in a session
};

}  // namespace kplat::model::detail

namespace kplat {

struct EPROCESS {
  std::uint32_t pid;
  std::string name;
  bool admin;
  std::mutex mutex;
  std::map<std::uint64_t, model::detail::HandleEntry> handles;
  std::vector<model::detail::UserMapping> mappings;
  bool exited = false;
  bool userSideAlive = false;  // a UserProcess stands for it
  LONG driverReferences = 0;
};

}  // namespace kplat

namespace kplat::model::detail {

EPROCESS* SystemProcess();
EPROCESS* CurrentProcess();
EPROCESS* CreateProcess(const std::string& name, bool admin);
std::uint64_t InsertHandle(EPROCESS* process, std::shared_ptr<ObjectBase> object, ACCESS_MASK access);
bool LookupHandle(EPROCESS* process, std::uint64_t handle, HandleEntry* entry);
// Removes the handle; runs LastHandleClosed when it was the object's last one.
bool CloseHandle(EPROCESS* process, std::uint64_t handle);
// Exit notification, handle rundown, then the check that no mapping is left.
void ExitProcess(EPROCESS* process);

}  // namespace kplat::model::detail
