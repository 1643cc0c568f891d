#pragma once
// The command line of wendrix-host.

#include <optional>
#include <string>
#include <vector>

namespace wendrix::host {

struct HostOptions {
  bool start = false;                   // --start: run in the background unless a host answers
  std::vector<std::string> interfaces;  // --interface NAME, repeatable; empty: every up Ethernet interface
};

// Empty, with the reason in *error, for a command line that is not understood.
std::optional<HostOptions> ParseHostOptions(const std::vector<std::string>& arguments, std::string* error);

// The arguments that run the host itself in the foreground with these options.
std::vector<std::string> ForegroundArguments(const HostOptions& options);

}  // namespace wendrix::host
