#pragma once
// Exit codes of wendrix-host, one per reason a caller may act on.

namespace wendrix::host {

enum ExitCode : int {
  EXIT_OK = 0,
  EXIT_USAGE = 1,
  EXIT_NO_INTERFACE = 2,
  EXIT_ALREADY_SERVING = 3,
  EXIT_FOLDER_UNUSABLE = 4,
  EXIT_DRIVER_FAILED = 5,
  EXIT_START_TIMED_OUT = 6,
};

}  // namespace wendrix::host
