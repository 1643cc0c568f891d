#include "platform/NotificationIcon.h"

namespace platform {

// Headless: the icon is accepted, and commands come as window messages.
bool AddNotificationIcon(const NotificationIcon&) { return true; }

bool RemoveNotificationIcon(const NotificationIcon&) { return true; }

void ShowNotificationMenu(std::uint64_t, const std::vector<MenuItem>&) {}

}  // namespace platform
