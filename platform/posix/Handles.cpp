#include <optional>

#include "DeviceFiles.h"
#include "ObjectTable.h"
#include "platform/Handle.h"
#include "platform/Process.h"

namespace platform {

using posix::HolderEntry;
using posix::LockedTable;
using posix::ObjectEntry;
using posix::ObjectKind;

bool CloseObject(Handle handle) {
  std::optional<std::uint64_t> deviceFile;
  {
    LockedTable table;
    if (!table.valid()) return false;
    HolderEntry* holder = nullptr;
    ObjectEntry* object = table.Resolve(handle, 0, nullptr, &holder);
    if (object == nullptr) return false;
    if (object->kind == static_cast<std::uint32_t>(ObjectKind::Device)) deviceFile = object->fileId;
    table.DropHolder(*holder);
  }
  if (deviceFile) posix::DetachDeviceFile(*deviceFile);
  return true;
}

// The copy is a new holder of the same table entry, owned by this process. A
// device file's copy is announced to this process's device backend, which joins
// the open file that the id names (as a duplicated file handle reaches the same
// file object on Windows): the driver sees one open file used by two processes.
Handle DuplicateFromProcess(std::uint32_t sourceProcessId, Handle sourceHandle) {
  Handle copy = NO_HANDLE;
  std::optional<std::uint64_t> deviceFile;
  {
    LockedTable table;
    if (!table.valid()) return NO_HANDLE;
    table.ReapDeadHolders();
    HolderEntry* holder = table.HolderOf(sourceHandle, static_cast<std::int32_t>(sourceProcessId));
    if (holder == nullptr) return NO_HANDLE;
    ObjectEntry& object = table.memory().objects[holder->object];
    copy = table.AddHolder(object, holder->rights);
    if (copy != NO_HANDLE && object.kind == static_cast<std::uint32_t>(ObjectKind::Device))
      deviceFile = object.fileId;
  }
  if (deviceFile && !posix::AttachDeviceFile(*deviceFile)) {
    LockedTable table;
    HolderEntry* holder = nullptr;
    if (table.valid() && table.Resolve(copy, 0, nullptr, &holder) != nullptr) table.DropHolder(*holder);
    return NO_HANDLE;
  }
  return copy;
}

}  // namespace platform
