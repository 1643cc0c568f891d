/*
 * Joins the command interpreter to NetworkManager: ProcessCommand runs a line inside a
 * configuration update and turns the answer into text, the member ExecuteCommand supplies the
 * manager's own state, and BroadcastModelInfo sends the current status object to the connections.
 */
#include "CommandInterpreter.h"
#include "JsonLine.h"
#include "NetworkManager.h"
#include "StatusObject.h"

void NetworkManager::ProcessCommand(const std::string& command, std::string& response,
                                    const std::string& localIp, const std::string& peerIp,
                                    std::string& managerName) {
  nlohmann::json responsePayload;
  std::string responseKey;
  // The interpreter runs as the update's callback; an accepted change has sent
  // its status object before this reply is written.
  UpdateConfig([&](AppConfig& cfg) {
    // The result tells UpdateConfig whether the copy was changed.
    return ExecuteCommand(command, cfg, responsePayload, responseKey, localIp, peerIp, managerName);
  });
  // An unanswered command leaves response untouched.
  if (responseKey.empty()) return;
  nlohmann::json finalResponse = nlohmann::json::object();
  finalResponse[responseKey] = responsePayload;
  response = SerializeJson(finalResponse);
}

bool NetworkManager::ExecuteCommand(const std::string& command, AppConfig& cfg, nlohmann::json& reply,
                                    std::string& replyKey, const std::string& localIp,
                                    const std::string& peerIp, std::string& managerName) {
  // The leading :: is needed: without it the name would find this member and not the free
  // function.
  return ::ExecuteCommand(command, cfg, reply, replyKey, CommandOrigin{localIp, peerIp, managerName},
                          CommandState{maxChannels, ownerStreams});
}

void NetworkManager::BroadcastModelInfo() {
  // Works on a copy, so the status object is built from one consistent state.
  const AppConfig cfg = GetConfig();
  SendToConnections(SerializeLine(BuildStatusObject(cfg, deviceName)), nullptr);
}
