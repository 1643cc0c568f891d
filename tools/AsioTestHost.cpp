// The ASIO test host: creates the driver object as an audio host does, runs
// one session with it and prints what it saw.
//   kemvo-asio-host [--tone] [--switches N] [--timeout-ms N]
// Exit code 0 when the requested buffer switches arrived.

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "AsioHostSession.h"
#include "AsioTavrel.h"

namespace {

bool ParseCount(const char* text, std::uint32_t* value) {
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, 10);
  if (end == text || *end != 0 || parsed > 0xFFFFFFFFul) return false;
  *value = static_cast<std::uint32_t>(parsed);
  return true;
}

int Usage() {
  std::cerr << "usage: kemvo-asio-host [--tone] [--switches N] [--timeout-ms N]\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  HostSessionOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tone") {
      options.output = HostOutput::Tone;
    } else if (arg == "--switches" && i + 1 < argc) {
      if (!ParseCount(argv[++i], &options.switches)) return Usage();
    } else if (arg == "--timeout-ms" && i + 1 < argc) {
      if (!ParseCount(argv[++i], &options.timeoutMs)) return Usage();
    } else {
      return Usage();
    }
  }
  IASIO* driver = CreateAsioTavrel();
  const HostSessionResult result = RunHostSession(*driver, options, std::cout);
  std::cout << "release: " << driver->Release() << std::endl;
  DetachAsioTavrelProcessState();
  return result.switches >= options.switches ? 0 : 1;
}
