#pragma once
// `wendrix-host --start`, the Linux service start: a host in the background
// unless one already answers, and back once the device answers.

#include "HostExit.h"
#include "HostOptions.h"

namespace wendrix::host {

// How long --start waits for a new host to answer before it gives up.
inline constexpr int START_WAIT_MS = 15000;

ExitCode StartInBackground(const HostOptions& options);

}  // namespace wendrix::host
