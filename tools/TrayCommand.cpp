// kemvo-tray-command configure|exit
// Posts the agent's menu command to its hidden window, found by its class, as
// the ASIO driver's control panel posts "configure". Exit codes: 0 posted,
// 1 no agent window or the post failed, 2 usage.

#include <cstdio>
#include <string_view>

#include "AgentWindowInterface.h"
#include "platform/WindowMessages.h"

int main(int argc, char** argv) {
  const std::string_view command = argc == 2 ? argv[1] : "";
  std::uint32_t id = 0;
  if (command == "configure") {
    id = kemvo::ID_TRAY_CONFIGURE;
  } else if (command == "exit") {
    id = kemvo::ID_TRAY_EXIT;
  } else {
    std::fputs("usage: kemvo-tray-command configure|exit\n", stderr);
    return 2;
  }
  const auto window = platform::FindWindowByClass(kemvo::AGENT_WINDOW_CLASS);
  if (!window) {
    std::fputs("no running agent: no window of class KemvoAgentClass\n", stderr);
    return 1;
  }
  if (!platform::PostWindowMessage(*window, platform::MESSAGE_COMMAND, id, 0)) {
    std::fputs("the agent's window did not take the message\n", stderr);
    return 1;
  }
  return 0;
}
