#pragma once

// Where the Linux stand-ins keep what Windows keeps in the registry, the object
// manager and the device namespace. With KEMVO_ROOT set, everything moves under
// it, so that test runs do not meet each other. Linux only.

#include <string>
#include <string_view>

namespace platform {

// $KEMVO_ROOT/settings/user, or ${XDG_CONFIG_HOME:-~/.config}/kemvo/settings.
std::string UserSettingsFolder();
// $KEMVO_ROOT/settings/machine, or /var/lib/kemvo/settings.
std::string MachineSettingsFolder();
// $KEMVO_ROOT/run, or $XDG_RUNTIME_DIR/kemvo, or without XDG_RUNTIME_DIR
// ~/.local/state/kemvo/run: named objects and window endpoints. Each missing
// part is made with mode 0700 only after its parent passed the checks (a real
// folder, ours or the system's, writable by others only when sticky), and the
// folder itself must be ours alone. Empty when refused, with the refused
// folder named in an error line on standard error.
std::string RuntimeFolder();
// $KEMVO_ROOT/state/<leaf>, or ~/.local/state/kemvo/<leaf>: a folder of the
// user's own, made and checked as RuntimeFolder is. Empty when refused.
std::string UserStateFolder(std::string_view leaf);
// $KEMVO_ROOT/device, or /run/wendrix: the control device's socket.
std::string DeviceFolder();

// Creates a folder and its missing parents with mode 0700. False when it cannot.
bool MakePrivateFolders(const std::string& folder);

// Writes "kemvo: <line>" to standard error, once per process for each line: a
// stand-in that refuses a place says which and why.
void ReportStandInProblem(const std::string& line);

}  // namespace platform
