#pragma once

#include <cstddef>
#include <string_view>

#include "platform/Handle.h"

// Shared memory between the processes of a session: a named section, zero-filled
// when it is created and destroyed with its last handle and view.
namespace platform {

struct SectionResult {
  Handle handle = NO_HANDLE;  // NO_HANDLE when it failed
  bool created = false;       // false: it already existed
};

SectionResult CreateOrOpenSection(std::string_view name, std::size_t size);

// Maps the first size bytes of the section for reading and writing; null when it
// cannot. The view keeps the section alive until UnmapSection.
void* MapSection(Handle section, std::size_t size);
bool UnmapSection(void* view);

}  // namespace platform
