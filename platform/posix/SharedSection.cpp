/*
 * Shares memory between processes by name: the object table keeps a section's size and generation,
 * while its bytes live in a file that each mapping opens anew. Creating or opening gives a handle,
 * mapping turns the handle into an address, and unmapping takes that address back. A view has its
 * own holder, apart from the caller's handle, and the process-wide map leads from the address to
 * it.
 */
#include "platform/SharedSection.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "ObjectTable.h"

namespace platform {
namespace {

using posix::HolderEntry;
using posix::LockedTable;
using posix::ObjectEntry;
using posix::ObjectKind;

// The views of this process: address, its size and the holder that keeps the
// section alive while it is mapped.
struct View {
  std::size_t size;
  Handle holder;
};
std::mutex viewsLock;
std::map<void*, View> views;

}  // namespace

SectionResult CreateOrOpenSection(std::string_view name, std::size_t size) {
  if (size == 0) return {};
  LockedTable table;
  if (!table.valid()) return {};
  table.ReapDeadHolders();
  const std::string fullName = posix::FullName(name);
  bool otherKind = false;
  if (ObjectEntry* existing = table.FindNamed(fullName, ObjectKind::Section, otherKind)) {
    if (!table.MayOpen(*existing)) return {};
    // The requested size is ignored here: asking 8192 of a 4096-byte section succeeds, but mapping
    // 8192 bytes of it then fails.
    return {table.AddHolder(*existing, posix::RIGHT_ALL), false};
  }
  if (otherKind) return {};
  ObjectEntry* object = table.NewObject(ObjectKind::Section, fullName, ObjectAccess::Default);
  if (object == nullptr) return {};
  object->size = size;
  // A new file: its bytes read as zeros until written.
  const std::string file = posix::SectionFile(table.folder(), table.IndexOf(object), object->generation);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (fd >= 0) ::close(fd);
  const Handle handle = sized ? table.AddHolder(*object, posix::RIGHT_ALL) : NO_HANDLE;
  if (handle == NO_HANDLE) {
    ::unlink(file.c_str());
    object->kind = static_cast<std::uint32_t>(ObjectKind::Free);
    return {};
  }
  return {handle, true};
}

void* MapSection(Handle section, std::size_t size) {
  Handle holder = NO_HANDLE;
  std::string file;
  {
    LockedTable table;
    if (!table.valid()) return nullptr;
    std::uint32_t index = 0;
    ObjectEntry* object = table.Resolve(section, posix::RIGHT_ALL, &index);
    if (object == nullptr || object->kind != static_cast<std::uint32_t>(ObjectKind::Section)) return nullptr;
    if (size == 0 || size > object->size) return nullptr;
    file = posix::SectionFile(table.folder(), index, object->generation);
    // Taken before the lock is released, so the section stays alive while its file is opened and
    // mapped below.
    holder = table.AddHolder(*object, posix::RIGHT_ALL, true);
    if (holder == NO_HANDLE) return nullptr;
  }
  void* view = MAP_FAILED;
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
  }
  if (view == MAP_FAILED) {
    LockedTable table;
    if (table.valid()) {
      // The low half of a handle is the slot counted from 1, the high half its generation:
      // 0x0000000300000005 means holders[4], generation 3.
      const std::uint64_t slot = holder & 0xFFFFFFFFu;
      table.DropHolder(table.memory().holders[slot - 1]);
    }
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(viewsLock);
  views[view] = View{size, holder};
  return view;
}

bool UnmapSection(void* view) {
  View found{};
  {
    std::lock_guard<std::mutex> guard(viewsLock);
    const auto entry = views.find(view);
    if (entry == views.end()) return false;
    found = entry->second;
    // Erased before munmap, since a concurrent MapSection may get the freed address at once and
    // its new entry must survive.
    views.erase(entry);
  }
  ::munmap(view, found.size);
  LockedTable table;
  if (!table.valid()) return false;
  HolderEntry& holder = table.memory().holders[(found.holder & 0xFFFFFFFFu) - 1];
  // The slot may have been reused since, so only a matching view holder of this process is
  // dropped.
  if (holder.inUse && holder.isView && holder.generation == static_cast<std::uint32_t>(found.holder >> 32) &&
      holder.process == posix::CurrentProcess()) {
    table.DropHolder(holder);
  }
  return true;
}

}  // namespace platform
