#pragma once

// Where the Linux stand-ins keep what Windows keeps in the registry, the object
// manager and the device namespace. With KEMVO_ROOT set, everything moves under
// it, so that test runs do not meet each other. Linux only.

#include <string>

namespace platform {

// $KEMVO_ROOT/settings/user, or ${XDG_CONFIG_HOME:-~/.config}/kemvo/settings.
std::string UserSettingsFolder();
// $KEMVO_ROOT/settings/machine, or /var/lib/kemvo/settings.
std::string MachineSettingsFolder();
// $KEMVO_ROOT/run, or ${XDG_RUNTIME_DIR:-/tmp/kemvo-<uid>}/kemvo: named objects and
// window endpoints. Created with mode 0700 when missing; empty when it cannot be.
std::string RuntimeFolder();
// $KEMVO_ROOT/device, or /run/wendrix: the control device's socket.
std::string DeviceFolder();

// Creates a folder and its missing parents with mode 0700. False when it cannot.
bool MakePrivateFolders(const std::string& folder);

}  // namespace platform
