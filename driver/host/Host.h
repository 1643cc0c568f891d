#pragma once
// wendrix-host in the foreground: the driver on the model over real
// interfaces, its control device served until SIGTERM or SIGINT.

#include "HostExit.h"
#include "HostOptions.h"

namespace wendrix::host {

ExitCode RunHost(const HostOptions& options);

}  // namespace wendrix::host
