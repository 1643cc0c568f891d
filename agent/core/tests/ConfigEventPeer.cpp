// Stands in for an ASIO driver object in the signal test: creates the change
// event as the driver does, says it is ready, and counts the signals it gets.
// Exit 0: exactly one signal; 4: none; 5: more than one.

#include <string>

#include "AppConfig.h"
#include "ScopedTestRoot.h"
#include "platform/SyncObjects.h"

#ifndef _WIN32
#include <unistd.h>

#include "Logger.h"
#include "platform/Process.h"

// Run from a copy: removes its own file, then saves with RunOnStartup set,
// logging to the file named.
int SaveAfterRemoval(const char* logPath) {
  const auto self = platform::ExecutablePath();
  if (!self || ::unlink(self->c_str()) != 0) return 2;
  Logger::GetInstance().Init(logPath, Logger::kDefaultMaxSize);
  AppConfig cfg;
  cfg.RunOnStartup = true;
  SaveSettings(cfg);
  return 0;
}
#endif

int main(int argc, char** argv) {
  platform::testing::AdoptParentRoot();
#ifndef _WIN32
  if (argc == 3 && std::string(argv[1]) == "save-after-removal") return SaveAfterRemoval(argv[2]);
#endif
  if (argc != 2) return 64;
  using namespace platform;
  OwnedHandle event(
      CreateOrOpenEvent(CONFIG_CHANGED_EVENT_NAME, EventReset::Auto, false, ObjectAccess::CreatorAndSystem)
          .handle);
  OwnedHandle ready(OpenEventToSet(argv[1]));
  if (!event || !ready || !SetEventHandle(ready.Get())) return 2;
  if (WaitForObject(event.Get(), 10000) != WaitStatus::Signaled) return 4;
  if (WaitForObject(event.Get(), 300) != WaitStatus::TimedOut) return 5;
  return 0;
}
