/*
 * Reads the clock once and formats it as local time through a fixed buffer.
 */
#include "platform/LocalTime.h"

#include <ctime>

namespace platform {

std::string LocalTimeText(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  // The expanded format must fit in 63 characters plus the NUL.
  char text[64] = {};
  std::strftime(text, sizeof text, format, &local);
  return text;
}

}  // namespace platform
