/*
 * Carries out one JSON command of the control protocol on the caller's configuration copy.
 * ExecuteCommand parses the line, picks a handler by the object's single key, and lets it change
 * cfg, the channel limit or the stream tables. Two results travel separately: a true return means
 * that cfg changed and is to be stored, a filled replyKey means that the sender gets an answer.
 * Ownership, kept as NetRole together with Owner, decides whose samplerate, channels and role
 * commands are accepted. Handlers read their text values before they write cfg, so a command that
 * fails on a bad value leaves cfg as it was.
 */
#include "CommandInterpreter.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "AppConfig.h"
#include "NetLog.h"
#include "StreamAddress.h"
#include "TextNumbers.h"

using nlohmann::json;

namespace {

// The one answer to a refused release, a refused claim and a request for "shared".
const json REFUSED_ROLE = {{"gain_role", "follower"}, {"network_role", "NONE"}};

json StatusOk() { return {{"status", "ok"}}; }

json StatusError(const std::string& message) { return {{"message", message}, {"status", "error"}}; }

bool IsOwned(const AppConfig& cfg) { return std::strcmp(cfg.NetRole, "owned") == 0; }

// While a manager owns the device, only it may change what resets its audio host.
bool OwnedByAnother(const AppConfig& cfg, const std::string& peerIp) {
  // While Owner is empty nobody counts as another. Once it is set, a peer of unknown address ("")
  // does, because it cannot be matched to the owner.
  return IsOwned(cfg) && cfg.Owner[0] != '\0' && peerIp != cfg.Owner;
}

// True means refused, with the reply already filled in: the caller must then skip the handler,
// which would overwrite that reply.
bool RefuseForOwner(const AppConfig& cfg, const std::string& command, const std::string& peerIp, json& reply,
                    std::string& replyKey) {
  if (!OwnedByAnother(cfg, peerIp)) return false;
  NET_LOG(LOG_WARN, "Rejected '%s' from %s. Device is owned by %s.", command.c_str(), peerIp.c_str(),
          cfg.Owner);
  replyKey = command;
  reply = StatusError("Device is owned by another manager");
  return true;
}

// A text that the agent keeps or passes on. An escaped NUL inside it would end
// it in every field and C string that carries it, hiding what follows: such a
// text fails the command as a member that is no text does.
std::string Text(const json& value) {
  // get throws when the value is not a string; like the exception below, this ends in the
  // "processing_error" reply of ExecuteCommand.
  auto text = value.get<std::string>();
  if (text.find('\0') != std::string::npos) throw std::invalid_argument("text value holds a NUL character");
  return text;
}

// Never answers. The name is kept for the connection even when the sender owns nothing yet,
// because a later role claim on the same connection takes it from there. Only the current owner's
// name reaches cfg.
bool ModelName(const json& value, AppConfig& cfg, CommandOrigin origin) {
  if (!value.is_object() || !value.contains("name") || !value["name"].is_string()) return false;
  const std::string name = Text(value["name"]);
  origin.managerName = name;
  // The comparison is made on the cut text: a name longer than the field, sent again, is no change
  // and causes no new store.
  if (cfg.Owner[0] == '\0' || origin.peerIp != cfg.Owner || TextFieldHolds(cfg.ManagerName, name))
    return false;
  SetTextField(cfg.ManagerName, name);
  NET_LOG(LOG_INFO, "Manager Name updated: %s", cfg.ManagerName);
  return true;
}

bool SampleRate(const json& value, AppConfig& cfg, json& reply, std::string& replyKey) {
  replyKey = "samplerate";
  if (!value.is_string()) {
    reply = StatusError("Invalid value type for 'samplerate'");
    return false;
  }
  // Only the exact text "96k" selects 96000; every other string means 48000.
  const int rate = value == "96k" ? 96000 : 48000;
  reply = StatusOk();
  // The request is still answered with ok, but an unchanged rate must not report a change.
  if (rate == cfg.SampleRate) return false;
  cfg.SampleRate = rate;
  NET_LOG(LOG_INFO, "Sample rate changed to: %d", rate);
  return true;
}

std::optional<int> ChannelLimit(const json& value) {
  if (value.is_number_integer()) return value.get<std::int32_t>();
  if (value.is_string()) return ParseLeadingInt(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Picks the largest standard count that does not exceed the requested limit and uses it for both
// directions. A limit of 20 gives 16 channels, 3 is raised to 8, and 100 gives 64.
bool Channels(const json& value, AppConfig& cfg, json& reply, std::string& replyKey, CommandState state) {
  replyKey = "channels";
  auto limit = ChannelLimit(value);
  if (!limit) {
    reply = StatusError("Invalid value type for 'channels'. Expected an integer or numeric string.");
    return false;
  }
  const int requested = std::max(*limit, STANDARD_CHANNEL_OPTIONS[0]);
  // The limit itself is stored, not the count chosen from it, and this happens even when the count
  // stays the same: 20 is kept as 20 beside 16 channels.
  state.maxChannels.store(requested);
  int count = STANDARD_CHANNEL_OPTIONS[0];
  // Relies on the options being in ascending order: the last one that fits wins.
  for (int option : STANDARD_CHANNEL_OPTIONS) {
    if (option <= requested) count = option;
  }
  reply = StatusOk();
  if (count == cfg.InputChannels) return false;
  cfg.InputChannels = count;
  cfg.OutputChannels = count;
  NET_LOG(LOG_INFO, "Channels changed to: %d (Requested limit: %d)", count, requested);
  return true;
}

// Clears everything that a claim recorded except InterfaceIP, which stays on the interface of the
// last owner.
void ReleaseRole(AppConfig& cfg) {
  SetTextField(cfg.NetRole, "free");
  SetTextField(cfg.Owner, "");
  SetTextField(cfg.ManagerName, "");
  SetTextField(cfg.McastBase, "");
}

// Handles release, "shared" and claim in turn. An unknown role name, or a value without
// "network_role", is ignored without a reply. "none" is only another word for release and is
// stored as "free".
bool Role(const json& value, AppConfig& cfg, json& reply, std::string& replyKey, CommandOrigin origin) {
  if (!value.is_object() || !value.contains("network_role")) return false;
  const auto newRole = Text(value["network_role"]);
  const auto newMcast = value.contains("multicast_address_base") ? Text(value["multicast_address_base"]) : "";
  const auto& peerIp = origin.peerIp;

  if (newRole == "free" || newRole == "none") {
    replyKey = "role";
    if (OwnedByAnother(cfg, peerIp)) {
      NET_LOG(LOG_WARN, "Rejected release request from %s. Device is currently owned by %s.", peerIp.c_str(),
              cfg.Owner);
      reply = REFUSED_ROLE;
      return false;
    }
    ReleaseRole(cfg);
    NET_LOG(LOG_INFO, "Role changed to 'free'. Ownership released.");
    reply = StatusOk();
    return true;
  }
  if (newRole == "shared") {
    replyKey = "role";
    NET_LOG(LOG_WARN, "Rejected 'shared' role request from %s. Shared mode is not supported.",
            peerIp.c_str());
    reply = REFUSED_ROLE;
    return false;
  }
  if (newRole != "owned") return false;

  replyKey = "role";
  if (OwnedByAnother(cfg, peerIp)) {
    NET_LOG(LOG_WARN, "Rejected ownership claim from %s. Already owned by %s.", peerIp.c_str(), cfg.Owner);
    reply = REFUSED_ROLE;
    return false;
  }
  // Read before the first write to cfg, since Text may throw. The address told in the message
  // counts only when the connection's own peer address is unknown.
  const std::string managerIp =
      peerIp.empty() && value.contains("manager_ip") ? Text(value["manager_ip"]) : "";
  // The owner reached the agent on this interface, so the streams use it too.
  const auto& localIp = origin.localIp;
  // An unknown or loopback local address says nothing about the network the streams need, so the
  // configured interface then stays.
  if (localIp != "0.0.0.0" && localIp != "127.0.0.1" && localIp != cfg.InterfaceIP)
    SetTextField(cfg.InterfaceIP, localIp);
  SetTextField(cfg.NetRole, "owned");
  if (!peerIp.empty()) {
    SetTextField(cfg.Owner, peerIp);
  } else if (value.contains("manager_ip")) {
    SetTextField(cfg.Owner, managerIp);
  }
  // Uses the name that an earlier model command left on this connection, if there was one.
  SetTextField(cfg.ManagerName,
               origin.managerName.empty() ? std::string("Unknown Manager") : origin.managerName);
  // A claim without a base keeps the one already configured.
  if (!newMcast.empty()) SetTextField(cfg.McastBase, newMcast);
  NET_LOG(LOG_INFO, "Role changed to 'owned'. Manager: %s (%s), Mcast Base: %s", cfg.ManagerName, cfg.Owner,
          cfg.McastBase);
  reply = {{"reason", "Role request processed"}, {"status", "ok"}};
  return true;
}

// A reported fill level: 0 when absent, booleans as 0 and 1, fractions cut;
// nothing for text, null, arrays, objects and numbers beyond an int.
std::optional<int> ReportNumber(const json& entry, const char* name) {
  if (!entry.contains(name)) return 0;
  const json& value = entry[name];
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case json::value_t::number_integer: {
      // Read at full width and then checked, so that a number beyond an int is rejected and not
      // wrapped.
      const auto n = value.get<std::int64_t>();
      if (n < INT_MIN || n > INT_MAX) return std::nullopt;
      return static_cast<int>(n);
    }
    // The parser stores integers without a minus sign as unsigned, so ordinary fill levels arrive
    // here.
    case json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
      return static_cast<int>(n);
    }
    case json::value_t::number_float: {
      // Cut before the range check: 2147483647.5 becomes 2147483647 and passes, and -0.5 becomes
      // 0.
      const double n = std::trunc(value.get<double>());
      if (!std::isfinite(n) || n < INT_MIN || n > INT_MAX) return std::nullopt;
      return static_cast<int>(n);
    }
    default:
      return std::nullopt;
  }
}

// Collects the usable entries and merges them in one call. An entry with a bad stream id or a bad
// number is skipped alone, without failing the rest of the report.
void BufferStatusResponse(const json& value, CommandState state) {
  if (!value.is_object()) return;
  std::vector<OwnerStreamTables::BufferReport> reports;
  for (const auto& [name, entry] : value.items()) {
    const auto id = ParseLeadingInt(name);
    if (!id || *id < MIN_STREAM_ID || *id > MAX_STREAM_ID || !entry.is_object()) continue;
    const auto max = ReportNumber(entry, "max");
    const auto min = ReportNumber(entry, "min");
    if (!max || !min) continue;
    reports.push_back({*id, *max, *min});
  }
  state.streams.MergeBufferReports(reports);
}

// Accepts an object or a bare address string; a bare string always activates. In an object a
// missing action means activate, and any text other than "activate" deactivates. No reply is sent.
void StreamRequest(const json& value, CommandState state) {
  std::string address;
  bool activate = true;
  if (value.is_object()) {
    if (value.contains("multicast_address")) address = Text(value["multicast_address"]);
    if (value.contains("action")) activate = Text(value["action"]) == "activate";
  } else if (value.is_string()) {
    address = Text(value);
  }
  if (address.empty()) return;
  const int streamId = LastOctet(address);
  state.streams.SetStreamActive(streamId, activate);
  NET_LOG(LOG_INFO, "Stream request (%s) received for IP %s (ID: %d)", activate ? "activate" : "deactivate",
          address.c_str(), streamId);
}

}  // namespace

bool ExecuteCommand(const std::string& command, AppConfig& cfg, json& reply, std::string& replyKey,
                    CommandOrigin origin, CommandState state) {
  bool changed = false;
  try {
    // The parser takes a NUL byte for the end of its input and would carry out
    // the value before it, whatever follows: the whole line must be the value.
    if (const auto nul = command.find('\0'); nul != std::string::npos)
      throw json::parse_error::create(101, nul + 1, "NUL byte in the command line", nullptr);
    const json received = json::parse(command);
    // Anything but an object with exactly one member is dropped without a reply.
    if (!received.is_object() || received.size() != 1) return false;
    const auto member = received.begin();
    const std::string key = member.key();
    const json& value = member.value();

    if (key == "modelid" || key == "model") {
      changed = ModelName(value, cfg, origin);
    } else if (key == "samplerate") {
      if (!RefuseForOwner(cfg, key, origin.peerIp, reply, replyKey))
        changed = SampleRate(value, cfg, reply, replyKey);
    } else if (key == "channels") {
      if (!RefuseForOwner(cfg, key, origin.peerIp, reply, replyKey))
        changed = Channels(value, cfg, reply, replyKey, state);
    } else if (key == "role") {
      changed = Role(value, cfg, reply, replyKey, origin);
    } else if (key == "bufferStatusResponse") {
      BufferStatusResponse(value, state);
    } else if (key == "streamrequest") {
      StreamRequest(value, state);
    } else {
      replyKey = "error";
      reply = {{"code", "unknown_command"},
               {"command", key},
               {"message", "The received command is not supported."}};
    }
  } catch (const json::parse_error& e) {
    // This handler has to stand before the one for std::exception, from which parse_error derives.
    replyKey = "error";
    reply = {{"code", "invalid_json"}, {"message", e.what()}};
    return false;
  } catch (const std::exception& e) {
    replyKey = "error";
    reply = {{"code", "processing_error"}, {"message", e.what()}};
  }
  // After a processing error this is still false, because the throwing handler never got to assign
  // it.
  return changed;
}
