#pragma once

#include <string>

namespace platform {

// The current time in the local time zone, formatted with strftime's format, to the second.
std::string LocalTimeText(const char* format);

}  // namespace platform
