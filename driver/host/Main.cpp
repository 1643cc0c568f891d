// wendrix-host: Wendrix on the kernel model over real interfaces, the Linux
// stand-in of the kernel service.

#include <sys/prctl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Host.h"
#include "HostStart.h"

int main(int argc, char** argv) {
  using namespace wendrix::host;  // NOLINT(google-build-using-namespace)
  // --start runs the host again through /proc/self/exe, which would name it
  // "exe": process tables and pgrep find it by this name however it started.
  // Threads started later take the name with them.
  prctl(PR_SET_NAME, "wendrix-host");
  std::string error;
  const auto options = ParseHostOptions(std::vector<std::string>(argv + 1, argv + argc), &error);
  if (!options) {
    std::fprintf(stderr, "wendrix-host: %s\nusage: wendrix-host [--start] [--interface NAME]...\n",
                 error.c_str());
    return EXIT_USAGE;
  }
  return options->start ? StartInBackground(*options) : RunHost(*options);
}
