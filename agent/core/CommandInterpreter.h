#pragma once
// The JSON command interpreter of the control protocol: one received line turns
// into changes of a configuration copy, of the owner-side tables, and a reply.

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "OwnerStreamState.h"

struct AppConfig;

// Channel counts that "channels" selects from, in this order.
inline constexpr int STANDARD_CHANNEL_OPTIONS[] = {8, 16, 32, 64};

// What a command may change besides the configuration copy.
struct CommandState {
  std::atomic<int>& maxChannels;
  OwnerStreamTables& streams;
};

// Where one command came from.
struct CommandOrigin {
  const std::string& localIp;  // "0.0.0.0" when unknown
  const std::string& peerIp;   // "" when unknown
  std::string& managerName;    // the name this connection told, kept between its commands
};

// Runs one command (a trimmed line) on cfg. Sets replyKey and reply when the
// command is answered. Returns true when cfg changed and is to be stored.
bool ExecuteCommand(const std::string& command, AppConfig& cfg, nlohmann::json& reply, std::string& replyKey,
                    CommandOrigin origin, CommandState state);
