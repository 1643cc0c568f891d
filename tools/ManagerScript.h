#pragma once
// What kemvo-manager-peer does, read from its command line: where it connects
// and the steps it takes there, in the order given.

#include <optional>
#include <string>
#include <vector>

namespace kemvo::peers {

struct ManagerStep {
  // AwaitSignal: listen until SIGUSR1 comes, so a test takes the next steps
  // mid-stream on the same connection.
  enum class Kind { Send, Wait, AwaitSignal };
  Kind kind = Kind::Send;
  std::string line;      // Send: the JSON line
  std::string replyKey;  // Send: the key of the reply to wait for; empty: none
  double seconds = 0;    // Wait: how long to listen
};

struct ManagerScript {
  std::string agent = "127.0.0.1";
  int port = 9610;
  std::string bindAddress;  // empty: any
  double connectSeconds = 10;
  bool hold = false;  // after the steps, stay until SIGINT or SIGTERM
  std::vector<ManagerStep> steps;
};

inline constexpr const char* MANAGER_PEER_USAGE =
    "usage: kemvo-manager-peer [--agent ADDRESS] [--port N] [--bind ADDRESS] [--connect-timeout S]\n"
    "         steps, in order: [--name TEXT] [--claim MCAST_BASE] [--release] [--samplerate 48k|96k]\n"
    "         [--channels N] [--send JSON_LINE] [--wait S] [--await-usr1] ... [--hold]\n";

std::optional<ManagerScript> ParseManagerScript(const std::vector<std::string>& arguments,
                                                std::string* error);

}  // namespace kemvo::peers
