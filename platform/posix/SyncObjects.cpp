#include "platform/SyncObjects.h"

namespace platform {

bool CloseObject(Handle) { return false; }

Handle OpenEventToSet(std::string_view) { return NO_HANDLE; }

bool SetEventHandle(Handle) { return false; }

}  // namespace platform
