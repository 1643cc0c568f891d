/*
 * Claims a named mutex as the mark of a running agent and gives it back. The claim asks for the
 * mutex as already owned and learns from the outcome whether the name was taken; only the first
 * claimant keeps a handle. A mutex belongs to a thread, so the release must come from the thread
 * that made the claim.
 */
#include "SingleInstance.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/SyncObjects.h"

namespace kemvo {

#ifdef _WIN32

namespace {

std::wstring WideName(const std::string& name) {
  // The length -1 makes the size include the terminator: "abc" gives 4, and the last resize cuts
  // it to 3.
  const int size = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), size);
  wide.resize(static_cast<std::size_t>(size - 1));
  return wide;
}

}  // namespace

InstanceClaim ClaimSingleInstance(const std::string& name) {
  // A present, null DACL: any process may open the mutex.
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.bInheritHandle = FALSE;
  if (InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
      SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE)) {
    attributes.lpSecurityDescriptor = &descriptor;
  }
  HANDLE mutex = CreateMutexW(&attributes, TRUE, WideName(name).c_str());
  // Read before any other API call can replace it: CreateMutexW also succeeds for an existing
  // name, and only this code tells the difference.
  const DWORD error = GetLastError();
  InstanceClaim claim;
  claim.anotherAgent = error == ERROR_ALREADY_EXISTS || (mutex == nullptr && error == ERROR_ACCESS_DENIED);
  if (mutex != nullptr) {
    if (claim.anotherAgent) {
      // A handle kept here would hold the name alive after the other agent has ended.
      CloseHandle(mutex);
    } else {
      claim.mutex.Reset(reinterpret_cast<std::uintptr_t>(mutex));
    }
  }
  return claim;
}

#else

InstanceClaim ClaimSingleInstance(const std::string& name) {
  platform::CreatedObject created = platform::CreateOrOpenMutex(name, true, platform::ObjectAccess::Everyone);
  platform::OwnedHandle mutex(created.handle);
  InstanceClaim claim;
  claim.anotherAgent = created.alreadyExisted;
  if (!claim.anotherAgent) claim.mutex = std::move(mutex);
  return claim;
}

#endif

void ReleaseSingleInstance(InstanceClaim& claim) {
  if (!claim.mutex) return;
  // Ownership is given up first, while the handle is still open.
  platform::ReleaseMutexHandle(claim.mutex.Get());
  claim.mutex.Reset();
}

}  // namespace kemvo
