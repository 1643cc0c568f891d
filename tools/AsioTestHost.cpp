// The ASIO test host: loads the driver and creates its object as an audio
// host does, runs a session with it (and a new object and session for each
// reset request the driver sends) and prints what it saw; or lists the
// installed ASIO drivers. With --progress-ms it prints the buffer switches so
// far at that interval while it streams. With --await-usr1 (not on Windows) the
// first session waits for SIGUSR1 between createBuffers and start.
//   kemvo-asio-host [--tone] [--switches N] [--timeout-ms N] [--progress-ms N] [--await-usr1]
//   kemvo-asio-host --list
// Exit code 0 when the requested buffer switches arrived (or the list was
// read); 2 when the driver could not be loaded.

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "AsioDriverLoader.h"
#include "AsioHostSession.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace {

bool ParseCount(const char* text, std::uint32_t* value) {
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, 10);
  if (end == text || *end != 0 || parsed > 0xFFFFFFFFul) return false;
  *value = static_cast<std::uint32_t>(parsed);
  return true;
}

int Usage() {
  std::cerr << "usage: kemvo-asio-host [--tone] [--switches N] [--timeout-ms N] [--progress-ms N]"
#ifndef _WIN32
               " [--await-usr1]"
#endif
               " | --list\n";
  return 64;
}

#ifndef _WIN32
sigset_t Usr1() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  return set;
}

// SIGUSR1 is blocked from the start (the driver's threads inherit that), so a
// signal sent before the wait is kept for it, neither lost nor fatal.
void BlockUsr1() {
  const sigset_t set = Usr1();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void AwaitUsr1() {
  std::cout << "awaiting SIGUSR1 to start" << std::endl;
  const sigset_t set = Usr1();
  int signal = 0;
  sigwait(&set, &signal);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  HostSessionOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list" && argc == 2) {
      std::cout << InstalledDriversText();
      return 0;
    } else if (arg == "--tone") {
      options.output = HostOutput::Tone;
    } else if (arg == "--switches" && i + 1 < argc) {
      if (!ParseCount(argv[++i], &options.switches)) return Usage();
    } else if (arg == "--timeout-ms" && i + 1 < argc) {
      if (!ParseCount(argv[++i], &options.timeoutMs)) return Usage();
    } else if (arg == "--progress-ms" && i + 1 < argc) {
      if (!ParseCount(argv[++i], &options.progressEveryMs)) return Usage();
#ifndef _WIN32
    } else if (arg == "--await-usr1") {
      BlockUsr1();
      options.beforeStart = &AwaitUsr1;
#endif
    } else {
      return Usage();
    }
  }
  std::string error;
  std::unique_ptr<LoadedAsioDriver> loaded;
  const DriverObjects objects{[&]() -> IASIO* {
                                loaded = LoadedAsioDriver::Load(&error);
                                if (!loaded) std::cout << "load: " << error << std::endl;
                                return loaded ? &loaded->driver() : nullptr;
                              },
                              [&] {
                                std::cout << "release: " << loaded->Release() << std::endl;
                                std::cout << "can unload: " << (loaded->CanUnloadNow() ? "yes" : "no")
                                          << std::endl;
                                loaded.reset();
                              }};
  const HostSessionResult result = RunHostSessionsWithResets(objects, options, std::cout);
  if (!error.empty() && result.switches == 0 && result.resets == 0) return 2;
  std::cout << "sessions: " << result.resets + 1 << ", buffer switches " << result.switches << std::endl;
  return result.switches >= options.switches ? 0 : 1;
}
