/*
 * Creates, opens, signals and waits on mutexes and events, which processes can share by name. The
 * create calls first build the requested security and give up if that fails, then report whether
 * the object was already there. Native wait results pass through one translation, used for waits
 * on one object and on two.
 */
#include "platform/SyncObjects.h"

#include <windows.h>

#include <memory>
#include <vector>

#include "Win32Text.h"

namespace platform {
namespace {

// The security attributes of ObjectAccess, valid while the object lives.
class Security {
 public:
  // Sets valid_ only as the last step, so an early return leaves it false and failed() reports it
  // for the non-default kinds.
  explicit Security(ObjectAccess access) {
    if (access == ObjectAccess::Default) return;
    if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION)) return;
    if (access == ObjectAccess::Everyone) {
      // A DACL that is present but null grants access to everyone; leaving the DACL out would mean
      // the default security instead.
      if (!SetSecurityDescriptorDacl(&descriptor_, TRUE, nullptr, FALSE)) return;
    } else if (!BuildCreatorAndSystemAcl() || !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl(), FALSE)) {
      return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    valid_ = true;
  }

  // Null for the default security. A descriptor that could not be built gives
  // failed: the object must not be made more open than asked.
  bool failed(ObjectAccess access) const { return access != ObjectAccess::Default && !valid_; }
  // Points into this object, so the object must live until the create call has returned.
  SECURITY_ATTRIBUTES* get() { return valid_ ? &attributes_ : nullptr; }

 private:
  ACL* acl() { return reinterpret_cast<ACL*>(aclBytes_.data()); }

  // Builds an access list with two entries, the user of the current process and the local system
  // account, both with full rights. Accounts not listed get no access.
  bool BuildCreatorAndSystemAcl() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD needed = 0;
    // Expected to fail: with no buffer it only reports the size needed.
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    userBytes_.resize(needed);
    const bool haveUser =
        needed > 0 && GetTokenInformation(token, TokenUser, userBytes_.data(), needed, &needed);
    CloseHandle(token);
    if (!haveUser) return false;
    // The SID lies inside userBytes_, which must not be resized before the entry below has copied
    // it.
    PSID user = reinterpret_cast<TOKEN_USER*>(userBytes_.data())->User.Sid;

    DWORD systemSize = SECURITY_MAX_SID_SIZE;
    systemBytes_.resize(systemSize);
    PSID system = systemBytes_.data();
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize)) return false;

    // Each entry structure already contains the first DWORD of its SID, so the sum is a little
    // more than needed.
    const DWORD aclSize =
        sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user) + GetLengthSid(system);
    aclBytes_.resize(aclSize);
    return InitializeAcl(acl(), aclSize, ACL_REVISION) &&
           AddAccessAllowedAce(acl(), ACL_REVISION, GENERIC_ALL, user) &&
           AddAccessAllowedAce(acl(), ACL_REVISION, GENERIC_ALL, system);
  }

  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  std::vector<BYTE> userBytes_;
  std::vector<BYTE> systemBytes_;
  // The descriptor stores only a pointer to these bytes, so they have to live as long as it is in
  // use.
  std::vector<BYTE> aclBytes_;
  bool valid_ = false;
};

const wchar_t* NameOrNull(const std::wstring& name) { return name.empty() ? nullptr : name.c_str(); }

// Accepts two consecutive values per range, because a wait covers at most two objects; with a
// single object only the first can occur.
WaitStatus FromWaitResult(DWORD result, DWORD firstObject) {
  if (result == WAIT_TIMEOUT) return WaitStatus::TimedOut;
  if (result == WAIT_FAILED) return WaitStatus::Failed;
  // An abandoned mutex still passes to the waiter; the separate status warns that its previous
  // owner ended without releasing it.
  if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + 2) return WaitStatus::Abandoned;
  if (result >= firstObject && result < firstObject + 2) return WaitStatus::Signaled;
  return WaitStatus::Failed;
}

}  // namespace

bool CloseObject(Handle handle) { return handle != NO_HANDLE && CloseHandle(ToNative(handle)); }

CreatedObject CreateOrOpenMutex(std::string_view name, bool initiallyOwned, ObjectAccess access) {
  Security security(access);
  if (security.failed(access)) return {};
  const std::wstring wideName = Wide(name);
  HANDLE mutex = CreateMutexW(security.get(), initiallyOwned ? TRUE : FALSE, NameOrNull(wideName));
  // Must be read directly after the create call. If the mutex already existed, Windows ignores the
  // request for initial ownership, so the caller has to check the flag and wait.
  const DWORD error = GetLastError();
  if (mutex == nullptr) return {};
  return {FromNative(mutex), error == ERROR_ALREADY_EXISTS};
}

Handle OpenExistingMutex(std::string_view name) {
  if (name.empty()) return NO_HANDLE;
  // SYNCHRONIZE is the right needed to wait on the mutex.
  return FromNative(OpenMutexW(SYNCHRONIZE, FALSE, Wide(name).c_str()));
}

bool ReleaseMutexHandle(Handle mutex) { return ReleaseMutex(ToNative(mutex)) != FALSE; }

CreatedObject CreateOrOpenEvent(std::string_view name, EventReset reset, bool initiallySet,
                                ObjectAccess access) {
  Security security(access);
  if (security.failed(access)) return {};
  const std::wstring wideName = Wide(name);
  // For an event that already exists, the reset kind and initial state given here have no effect.
  HANDLE event = CreateEventW(security.get(), reset == EventReset::Manual ? TRUE : FALSE,
                              initiallySet ? TRUE : FALSE, NameOrNull(wideName));
  const DWORD error = GetLastError();
  if (event == nullptr) return {};
  return {FromNative(event), error == ERROR_ALREADY_EXISTS};
}

Handle OpenEventToSet(std::string_view name) {
  if (name.empty()) return NO_HANDLE;
  // The handle carries only the right to set or reset the event, not to wait on it.
  return FromNative(OpenEventW(EVENT_MODIFY_STATE, FALSE, Wide(name).c_str()));
}

bool SetEventHandle(Handle event) { return SetEvent(ToNative(event)) != FALSE; }

bool ResetEventHandle(Handle event) { return ResetEvent(ToNative(event)) != FALSE; }

WaitStatus WaitForObject(Handle object, std::uint32_t timeoutMs) {
  return FromWaitResult(WaitForSingleObject(ToNative(object), timeoutMs), WAIT_OBJECT_0);
}

// Returns when either object is signaled; if both are, the first wins, so the order of the
// arguments is a priority.
EitherWait WaitForEither(Handle first, Handle second, std::uint32_t timeoutMs) {
  const HANDLE objects[2] = {ToNative(first), ToNative(second)};
  const DWORD result = WaitForMultipleObjects(2, objects, FALSE, timeoutMs);
  EitherWait wait;
  wait.status = FromWaitResult(result, WAIT_OBJECT_0);
  if (wait.status == WaitStatus::Signaled) wait.index = static_cast<int>(result - WAIT_OBJECT_0);
  // Abandoned results count from 128, so 129 gives index 1, the second object. After a timeout or
  // failure the index keeps its default.
  if (wait.status == WaitStatus::Abandoned) wait.index = static_cast<int>(result - WAIT_ABANDONED_0);
  return wait;
}

}  // namespace platform
