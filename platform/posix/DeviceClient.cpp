#include "platform/DeviceClient.h"

#include <mutex>

#include "DeviceFiles.h"
#include "ObjectTable.h"
#include "SocketDeviceBackend.h"
#include "platform/SyncObjects.h"

namespace platform {
namespace {

using posix::LockedTable;
using posix::ObjectEntry;
using posix::ObjectKind;

std::mutex backendLock;
std::shared_ptr<DeviceBackend> installedBackend;

// Without a backend of its own, a process reaches wendrix-host when it serves the device folder.
std::shared_ptr<DeviceBackend> Backend() {
  std::lock_guard<std::mutex> guard(backendLock);
  if (!installedBackend) installedBackend = posix::ServedDeviceBackend();
  return installedBackend;
}

}  // namespace

void SetDeviceBackend(std::shared_ptr<DeviceBackend> backend) {
  std::lock_guard<std::mutex> guard(backendLock);
  installedBackend = std::move(backend);
}

// The open file lives at the backend; the table entry carries its id, so that a
// handle of it means the same open file in every process of the session.
Handle OpenDevice(std::string_view path) {
  const auto backend = Backend();
  if (!backend) return NO_HANDLE;
  const std::optional<std::uint64_t> fileId = backend->Open(path);
  if (!fileId) return NO_HANDLE;
  Handle handle = NO_HANDLE;
  {
    LockedTable table;
    if (table.valid()) {
      table.ReapDeadHolders();
      ObjectEntry* object = table.NewObject(ObjectKind::Device, "", ObjectAccess::Default);
      if (object != nullptr) {
        object->fileId = *fileId;
        handle = table.AddHolder(*object, posix::RIGHT_ALL);
        if (handle == NO_HANDLE) object->kind = static_cast<std::uint32_t>(ObjectKind::Free);
      }
    }
  }
  if (handle == NO_HANDLE) backend->Detach(*fileId);
  return handle;
}

DeviceReply DeviceControl(Handle device, std::uint32_t code, const void* input, std::uint32_t inputLength,
                          void* output, std::uint32_t outputLength) {
  std::uint64_t fileId = 0;
  {
    LockedTable table;
    ObjectEntry* object = table.valid() ? table.Resolve(device, posix::RIGHT_ALL) : nullptr;
    if (object == nullptr || object->kind != static_cast<std::uint32_t>(ObjectKind::Device)) {
      return DeviceReply{DEVICE_STATUS_INVALID_HANDLE, 0};
    }
    fileId = object->fileId;
  }
  const auto backend = Backend();
  if (!backend) return DeviceReply{DEVICE_STATUS_INVALID_HANDLE, 0};
  return backend->Control(fileId, code, input, inputLength, output, outputLength);
}

// The backend's event values stand for themselves: they are what the driver
// receives, and no table entry stands between.
Handle CreateReceiveEvent() {
  const auto backend = Backend();
  if (!backend) return NO_HANDLE;
  return backend->CreateEvent().value_or(NO_HANDLE);
}

WaitStatus WaitReceiveEvent(Handle event, std::uint32_t timeoutMs) {
  const auto backend = Backend();
  if (!backend || event == NO_HANDLE) return WaitStatus::Failed;
  return backend->WaitEvent(event, timeoutMs);
}

bool CloseReceiveEvent(Handle event) {
  const auto backend = Backend();
  if (!backend || event == NO_HANDLE) return false;
  backend->CloseEvent(event);
  return true;
}

namespace posix {

bool AttachDeviceFile(std::uint64_t fileId) {
  const auto backend = Backend();
  return backend && backend->Attach(fileId);
}

void DetachDeviceFile(std::uint64_t fileId) {
  if (const auto backend = Backend()) backend->Detach(fileId);
}

}  // namespace posix
}  // namespace platform
