#pragma once

#include <cstdint>
#include <string_view>

#include "platform/Handle.h"

// Mutexes and events, named or unnamed, shared by the processes of a session.
// Names take the prefixes "Local\" (the logon session, also the meaning of a name
// without prefix) and "Global\" (the machine; on Linux the user's runtime
// folder, like "Local\", but a namespace of its own); names are case-sensitive.
// An empty name makes an unnamed object, which other processes reach by
// duplicating its handle.
namespace platform {

inline constexpr std::uint32_t WAIT_FOREVER_MS = 0xFFFFFFFF;

enum class WaitStatus {
  Signaled,   // the event was set, or the mutex is now owned
  Abandoned,  // the mutex is now owned; its last owner ended without releasing it
  TimedOut,
  Failed,      // not a handle that can be waited on
  DeviceGone,  // a receive event whose device went away (WaitReceiveEvent only)
};

// Who may open a named object besides the system's own accounts.
enum class ObjectAccess {
  Default,           // the platform's default for the creating user
  Everyone,          // any process of any user (a null DACL)
  CreatorAndSystem,  // only the creating user's account and the local system
};

struct CreatedObject {
  Handle handle = NO_HANDLE;  // NO_HANDLE when it failed
  bool alreadyExisted = false;
};

// Creates a mutex or opens the existing one of that name ("already existed"),
// owned by the calling thread when initiallyOwned and it was created. The owning
// thread may take it again (each take needs its own release); an owner that ends
// without releasing it leaves it abandoned for the next waiter.
CreatedObject CreateOrOpenMutex(std::string_view name, bool initiallyOwned,
                                ObjectAccess access = ObjectAccess::Default);
// Opens an existing named mutex; NO_HANDLE when there is none.
Handle OpenExistingMutex(std::string_view name);
bool ReleaseMutexHandle(Handle mutex);

enum class EventReset { Auto, Manual };

// Creates an event or opens the existing one of that name.
CreatedObject CreateOrOpenEvent(std::string_view name, EventReset reset, bool initiallySet,
                                ObjectAccess access = ObjectAccess::Default);
// Opens an existing named event with the right to set it and nothing else;
// NO_HANDLE when there is none.
Handle OpenEventToSet(std::string_view name);
bool SetEventHandle(Handle event);
bool ResetEventHandle(Handle event);

// Waits for an event to be set or a mutex to be free (and takes it).
WaitStatus WaitForObject(Handle object, std::uint32_t timeoutMs);

struct EitherWait {
  WaitStatus status = WaitStatus::Failed;
  int index = -1;  // 0 or 1: the object that ended the wait
};
// Waits until either of two objects is signalled; the first one wins a tie.
EitherWait WaitForEither(Handle first, Handle second, std::uint32_t timeoutMs);

}  // namespace platform
