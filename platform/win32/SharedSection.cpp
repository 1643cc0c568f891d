/*
 * Creates or opens memory shared between processes, backed by the paging file, and maps views of
 * it. An empty name makes an unnamed section.
 */
#include "platform/SharedSection.h"

#include <windows.h>

#include "Win32Text.h"

namespace platform {

SectionResult CreateOrOpenSection(std::string_view name, std::size_t size) {
  const std::wstring wideName = Wide(name);
  const auto bytes = static_cast<unsigned long long>(size);
  HANDLE section =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(bytes >> 32),
                         static_cast<DWORD>(bytes), wideName.empty() ? nullptr : wideName.c_str());
  // Read at once, before another call can change it: an existing section also returns a valid
  // handle, and only this code tells the two apart.
  const DWORD error = GetLastError();
  if (section == nullptr) return {};
  return {FromNative(section), error != ERROR_ALREADY_EXISTS};
}

void* MapSection(Handle section, std::size_t size) {
  return MapViewOfFile(ToNative(section), FILE_MAP_ALL_ACCESS, 0, 0, size);
}

bool UnmapSection(void* view) { return view != nullptr && UnmapViewOfFile(view) != FALSE; }

}  // namespace platform
