#include <algorithm>
#include <array>
#include <boost/asio/socket_base.hpp>
#include <cstring>

#include "ControlConnection.h"
#include "JsonLine.h"
#include "LineFramer.h"
#include "NetLog.h"
#include "NetworkManager.h"
#include "SocketWait.h"
#include "StatusObject.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};
// The server thread looks at `running` at least this often, also where a
// shutdown of the listening socket does not wake it.
constexpr std::chrono::milliseconds ACCEPT_POLL{250};
constexpr std::size_t READ_CHUNK_BYTES = 4096;
constexpr std::string_view BEAT_TOKEN = "__BEAT__";
constexpr std::string_view PING_TOKEN = "__PING__";
constexpr std::string_view PONG_TOKEN = "__PONG__";

bool IsOwnedBy(const AppConfig& cfg, const std::string& peer) {
  return std::strcmp(cfg.NetRole, "owned") == 0 && peer == cfg.Owner;
}

// A manager that owns the device reached it through another local address: the streams follow it there.
struct AdoptOwnerInterfaceCallback {
  const std::string& connectionRemoteIp;
  const std::string& connectionLocalIp;

  bool operator()(AppConfig& cfg) const {
    if (!IsOwnedBy(cfg, connectionRemoteIp) || connectionLocalIp == cfg.InterfaceIP) return false;
    NET_LOG(LOG_INFO,
            "Owner detected on new interface (Old: %s -> New: %s). Updating Config & Resetting Driver.",
            cfg.InterfaceIP, connectionLocalIp.c_str());
    SetTextField(cfg.InterfaceIP, connectionLocalIp);
    return true;
  }
};

struct ReleaseOwnerRoleCallback {
  const std::string& connectionRemoteIp;

  bool operator()(AppConfig& cfg) const {
    if (!IsOwnedBy(cfg, connectionRemoteIp)) return false;
    NET_LOG(LOG_INFO, "Releasing 'owned' role because manager %s disconnected.", connectionRemoteIp.c_str());
    SetTextField(cfg.NetRole, "free");
    SetTextField(cfg.Owner, "");
    SetTextField(cfg.ManagerName, "");
    SetTextField(cfg.McastBase, "");
    return true;
  }
};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

void NetworkManager::TcpServerThread() {
  NET_LOG(LOG_INFO, "TCP Server Thread Started on port %d", static_cast<int>(TCP_CONTROL_PORT));
  // The connections' sockets belong to this context; each connection holds it,
  // so it lives until the last connection thread has let go of its socket.
  auto context = std::make_shared<asio::io_context>();
  try {
    auto listener = std::make_shared<tcp::acceptor>(*context);
    listener->open(tcp::v4());
    listener->set_option(asio::socket_base::reuse_address(true));
    listener->bind(tcp::endpoint(tcp::v4(), TCP_CONTROL_PORT));
    listener->listen(asio::socket_base::max_listen_connections);
    {
      std::lock_guard lock(acceptorMutex);
      acceptor = listener;
    }
    // A connection that is reset between the wake-up and the accept must not block the loop:
    // with only the native flag set, Asio's synchronous accept would wait on its own.
    listener->non_blocking(true);
    ServeAcceptor(*listener, context);
  } catch (const std::exception& e) {
    NET_LOG(LOG_ERROR, "TCP Server Error: %s", e.what());
  }
  std::lock_guard lock(acceptorMutex);
  if (acceptor) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
    acceptor.reset();
  }
}

void NetworkManager::ServeAcceptor(tcp::acceptor& listener,
                                   const std::shared_ptr<asio::io_context>& context) {
  while (running.load()) {
    try {
      if (!WaitReadable(listener.native_handle(), ACCEPT_POLL)) continue;
      auto connection = std::make_shared<ControlConnection>(context);
      boost::system::error_code ec;
      listener.accept(connection->Socket(), ec);
      if (!running.load()) break;
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec) {
        std::this_thread::sleep_for(ACCEPT_RETRY_PAUSE);
        continue;
      }
      // A peer that resets right after connecting has no address any more:
      // drop that socket and keep serving the others.
      const auto peer = connection->PeerAddress();
      if (!peer) {
        NET_LOG(LOG_WARN, "TCP connection closed by its peer before it could be served.");
        continue;
      }
      NET_LOG(LOG_INFO, "New TCP connection from: %s", peer->c_str());
      StartConnectionThread(std::move(connection));
    } catch (const std::exception& e) {
      NET_LOG(LOG_ERROR, "TCP Server Error: %s", e.what());
      std::this_thread::sleep_for(ACCEPT_RETRY_PAUSE);
    }
  }
}

void NetworkManager::StartConnectionThread(ConnectionPtr connection) {
  {
    std::lock_guard lock(connectionThreadsMutex);
    ++connectionThreads;
  }
  try {
    std::thread([this, connection = std::move(connection)]() mutable {
      try {
        HandleTcpSession(std::move(connection));
      } catch (...) {
        // HandleTcpSession logs what it can; nothing may end the agent from here.
      }
      // The last touch of the manager: Stop and the destructor wait for this count.
      std::lock_guard lock(connectionThreadsMutex);
      --connectionThreads;
      connectionThreadsDone.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lock(connectionThreadsMutex);
    --connectionThreads;
    connectionThreadsDone.notify_all();
    throw;
  }
}

void NetworkManager::HandleTcpSession(ConnectionPtr connection) {
  std::string connectionRemoteIp;
  std::string connectionLocalIp = "0.0.0.0";
  try {
    if (auto peer = connection->PeerAddress()) connectionRemoteIp = *peer;
    if (auto local = connection->LocalAddress()) connectionLocalIp = *local;
    if (!connectionRemoteIp.empty() && connectionLocalIp != "0.0.0.0" && connectionLocalIp != "127.0.0.1") {
      UpdateConfig(AdoptOwnerInterfaceCallback{connectionRemoteIp, connectionLocalIp});
    }
    if (!connectionRemoteIp.empty()) {
      // The newest connection of a peer wins.
      std::lock_guard lock(sessionsMutex);
      std::erase_if(sessions, [&](const ConnectionPtr& listed) {
        if (!listed || listed->PeerAddress() != connectionRemoteIp) return false;
        listed->Shutdown();
        return true;
      });
    }
    connection->Prepare();
    {
      std::lock_guard lock(sessionsMutex);
      sessions.push_back(connection);
      // Stop may have emptied the list just before: it would never shut this one down.
      if (!running.load()) connection->Shutdown();
    }
    if (!Greet(*connection)) {
      RemoveConnection(*connection);
      connection->Close();
      return;
    }
    ServeLines(*connection, connectionRemoteIp, connectionLocalIp);
  } catch (const std::exception& e) {
    NET_LOG(LOG_ERROR, "TCP Session Exception: %s", e.what());
  }
  RemoveConnection(*connection);
  connection->Close();
  if (!connectionRemoteIp.empty()) UpdateConfig(ReleaseOwnerRoleCallback{connectionRemoteIp});
}

// Sends the status object to the new connection and the network buffer size to
// every connection, both from one reading of the configuration. The update lock
// is held from that reading to the last line, so an update stored meanwhile
// sends its lines after these and the managers keep the latest configuration.
// The configuration lock is not held across the writes, each bounded in time.
bool NetworkManager::Greet(ControlConnection& connection) {
  std::lock_guard update(updateMutex);
  const AppConfig cfg = GetConfig();
  if (greetingConfigRead) greetingConfigRead();
  if (!connection.WriteAll(SerializeLine(BuildStatusObject(cfg, deviceName)))) return false;
  SendToConnections(SerializeLine(BufferAdjustMessage(cfg.RemoteBufferSize)), nullptr);
  return true;
}

void NetworkManager::ServeLines(ControlConnection& connection, const std::string& remoteIp,
                                const std::string& localIp) {
  std::string currentSessionName;
  LineFramer framer;
  std::array<char, READ_CHUNK_BYTES> chunk;
  const auto reply = [&](const std::string& line) { connection.WriteAll(line); };
  for (;;) {
    if (!running.load() || !connection.IsOpen()) {
      // Stop came first: the connection ends as a failed read would end it.
      NET_LOG(LOG_INFO, "TCP connection closed for %s", remoteIp.c_str());
      return;
    }
    auto line = framer.NextLine();
    if (!line) {
      if (framer.Overflowed()) {
        NET_LOG(LOG_WARN, "Line of more than %d bytes from %s. Closing the connection.",
                static_cast<int>(MAX_LINE_BYTES), remoteIp.c_str());
        return;
      }
      boost::system::error_code ec;
      const std::size_t received = connection.ReadSome(chunk.data(), chunk.size(), ec);
      if (ec) {
        NET_LOG(LOG_INFO, "TCP connection closed for %s", remoteIp.c_str());
        return;
      }
      framer.Append(chunk.data(), received);
      continue;
    }
    const std::string command = Trim(*line);
    if (command.empty()) continue;
    if (StartsWith(command, BEAT_TOKEN)) {
      reply(std::string(BEAT_TOKEN) + command.substr(BEAT_TOKEN.size()) + "\n");
    } else if (StartsWith(command, PING_TOKEN)) {
      reply(std::string(PONG_TOKEN) + command.substr(PING_TOKEN.size()) + "\n");
    } else {
      std::string response;
      ProcessCommand(command, response, localIp, remoteIp, currentSessionName);
      if (!response.empty()) reply(response + "\n");
    }
  }
}

void NetworkManager::RemoveConnection(const ControlConnection& connection) {
  std::lock_guard lock(sessionsMutex);
  std::erase_if(sessions, [&](const ConnectionPtr& listed) { return listed.get() == &connection; });
}

bool NetworkManager::HasActiveConnection() const {
  std::lock_guard lock(sessionsMutex);
  for (const auto& connection : sessions) {
    if (connection && connection->IsOpen()) return true;
  }
  return false;
}

std::vector<NetworkManager::ConnectionPtr> NetworkManager::ListedConnections(const std::string* owner) const {
  std::vector<ConnectionPtr> listed;
  std::lock_guard lock(sessionsMutex);
  listed.reserve(sessions.size());
  for (const auto& connection : sessions) {
    if (!connection || !connection->IsOpen()) continue;
    if (owner && connection->PeerAddress() != *owner) continue;
    listed.push_back(connection);
  }
  return listed;
}

void NetworkManager::SendToConnections(const std::string& line, const std::string* owner) {
  const std::vector<ConnectionPtr> failed = fanOut.WriteToAll(ListedConnections(owner), line);
  std::lock_guard lock(sessionsMutex);
  std::erase_if(sessions, [&](const ConnectionPtr& connection) {
    if (!connection || !connection->IsOpen()) return true;
    if (std::find(failed.begin(), failed.end(), connection) == failed.end()) return false;
    // Its own thread ends it; shut down, its read fails even if the peer lingers.
    connection->Shutdown();
    return true;
  });
}
