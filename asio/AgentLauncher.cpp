/*
 * Finds the agent by a named mutex or by its window class, and only when that fails builds the
 * program's path from the driver's own location and starts it. Failures end in a log line or are
 * dropped, since neither entry point returns a result.
 */
#include "AgentLauncher.h"

#include "SystemText.h"
#include "platform/Process.h"
#include "platform/SyncObjects.h"
#include "platform/WindowMessages.h"

namespace {

// An address inside the driver's own module, to find that module by.
const char g_moduleAnchor = 0;

}  // namespace

std::optional<std::string> DriverModulePath() { return platform::ModulePath(&g_moduleAnchor); }

AgentLauncher::AgentLauncher(LogFunction log, ModulePathFunction modulePath, AgentNames names)
    : log_(log), modulePath_(std::move(modulePath)), names_(std::move(names)) {}

// Keeps the folder with its separator and swaps the file name: "/opt/x/driver.so" gives "/opt/x/"
// plus programFile.
std::optional<std::string> AgentLauncher::AgentPath(bool logMissingModule) const {
  const std::optional<std::string> module = modulePath_();
  if (!module) {
    if (logMissingModule) log_("AsioTavrel: ERROR - Could not resolve DLL module handle.");
    return std::nullopt;
  }
  const std::size_t cut = module->find_last_of("\\/");
  if (cut == std::string::npos) return std::nullopt;
  return module->substr(0, cut + 1) + names_.programFile;
}

void AgentLauncher::EnsureRunning() {
  // The handle is scoped to the if statement, so it is gone before a launch begins.
  if (const platform::OwnedHandle agent(platform::OpenExistingMutex(names_.instanceMutex)); agent) {
    log_("AsioTavrel: Found active Agent instance.");
    return;
  }
  log_("AsioTavrel: Agent not found. Attempting to launch...");
  const std::optional<std::string> path = AgentPath(true);
  if (!path) return;
  log_("AsioTavrel: Launching Agent from: %s", EscapeControlCharacters(*path).c_str());
  // Shown without activation, so the host keeps the focus while it loads the driver.
  const platform::StartResult started = platform::StartProgram(*path, platform::ShowMode::ShowNoActivate);
  if (!started.started) {
    log_("AsioTavrel: ERROR - ShellExecute failed. Error Code: %d", static_cast<int>(started.code));
  }
}

void AgentLauncher::OpenControlPanel() {
  if (const auto window = platform::FindWindowByClass(names_.windowClass)) {
    log_("ASIO: Found running Agent. Sending OPEN command.");
    platform::PostWindowMessage(*window, platform::MESSAGE_COMMAND, ID_TRAY_CONFIGURE, 0);
    platform::BringWindowToFront(*window);
    return;
  }
  log_("ASIO: Agent not running. Launching...");
  // Unlike EnsureRunning, this path logs neither a missing module nor a failed start.
  if (const std::optional<std::string> path = AgentPath(false)) {
    platform::StartProgram(*path, platform::ShowMode::Show);
  }
}
