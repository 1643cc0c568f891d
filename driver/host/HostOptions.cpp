/*
 * Parses the command line into HostOptions, stopping at the first bad argument, and turns the
 * interface choice back into arguments the same parser accepts.
 */
#include "HostOptions.h"

#include <net/if.h>

namespace wendrix::host {

std::optional<HostOptions> ParseHostOptions(const std::vector<std::string>& arguments, std::string* error) {
  HostOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--start") {
      options.start = true;
    } else if (argument == "--interface") {
      if (i + 1 == arguments.size()) {
        *error = "--interface needs an interface name";
        return std::nullopt;
      }
      // Advancing i consumes the value, so "--interface --start" names an interface "--start" and
      // does not set start.
      const std::string& name = arguments[++i];
      // IFNAMSIZ counts the terminating null: at 16, a 15-character name passes and a 16-character
      // one fails.
      if (name.empty() || name.size() >= IFNAMSIZ || name.find('/') != std::string::npos) {
        *error = "not an interface name: \"" + name + "\"";
        return std::nullopt;
      }
      options.interfaces.push_back(name);
    } else {
      *error = "unknown argument \"" + argument + "\"";
      return std::nullopt;
    }
  }
  return options;
}

// Leaves start out; names keep their order, and an empty list gives no arguments.
std::vector<std::string> ForegroundArguments(const HostOptions& options) {
  std::vector<std::string> arguments;
  for (const std::string& name : options.interfaces) {
    arguments.push_back("--interface");
    arguments.push_back(name);
  }
  return arguments;
}

}  // namespace wendrix::host
