#pragma once
// The agent's network manager: the live configuration and every network task of
// the agent (control connections, receive groups, owner messages, SAP).

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AppConfig.h"
#include "ConnectionFanOut.h"
#include "OwnerStreamState.h"

class ControlConnection;

inline constexpr unsigned short TCP_CONTROL_PORT = 9610;

enum StreamStatusCode {
  STREAM_STATUS_INACTIVE = 0,
  STREAM_STATUS_SAP_ONLY = 1,
  STREAM_STATUS_RTP_ONLY = 2,
  STREAM_STATUS_ACTIVE = 3,
};

// A receive group and what arrived for it, for the configuration window.
struct InputStreamStatus {
  std::string address;
  int status = STREAM_STATUS_INACTIVE;
};

class NetworkManager {
 public:
  using Clock = std::chrono::steady_clock;

  // Where the SAP announcer and listener plug in. An empty one runs the built-in
  // step; tests put their own in its place. restartListener and
  // broadcastStreamDeletion run inside UpdateConfig and must not call it.
  struct SapHooks {
    std::function<void()> startListener;    // Start, once the I/O thread runs
    std::function<void()> restartListener;  // UpdateConfig, when InterfaceIP changed
    std::function<void()> stopListener;     // Stop, after the I/O thread ended
    std::function<void()> announcerThread;  // body of the announcer thread; ends when IsRunning() is false
    // UpdateConfig, when the description of the transmitted streams changed.
    std::function<void(const AppConfig& oldConfig, const std::string& interfaceIp)> broadcastStreamDeletion;
  };

  struct Options {
    std::function<Clock::time_point()> clock;  // the stream-status clock; steady_clock::now when empty
    SapHooks sap;
    // Between two SAP announce cycles; waited in 100 ms steps, so Stop stays prompt.
    std::chrono::milliseconds sapAnnouncePause{15000};
    // Runs in a new connection's thread between reading the configuration for
    // its greeting and sending it, with the update lock held. For tests.
    std::function<void()> greetingConfigRead;
    // Runs in Start once the control server and the SAP announcer run, before
    // the receive groups of a stored ownership are restored. For tests.
    std::function<void()> serversStarted;
    // Runs in a connection's thread once the connection is closed and unlisted,
    // before its owner release. For tests.
    std::function<void()> connectionEnding;
  };

  struct InputStreamState {
    std::string address;
    Clock::time_point lastPacket;
    Clock::time_point lastSap;
  };

  // The process-wide instance, built on first use and destroyed at exit.
  static NetworkManager& GetInstance();

  NetworkManager();
  explicit NetworkManager(Options options);
  ~NetworkManager();
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  void Start();
  void Stop();
  bool IsRunning() const { return running.load(); }

  // Runs callback on a copy of the configuration under the configuration lock;
  // when it returns true, stores the copy and applies what changed. The callback
  // must not call GetConfig, GetInterfaceIp or UpdateConfig.
  void UpdateConfig(const std::function<bool(AppConfig&)>& callback);
  AppConfig GetConfig() const;
  int GetMaxChannels() const { return maxChannels.load(); }

  // Interface addresses and the device name.
  const std::string& GetDeviceName() const { return deviceName; }
  static std::string ResolveInterfaceIp(const std::string& configured);
  std::string GetInterfaceIp() const;
  // The IPv4 addresses of the Ethernet adapters that are up, in the system's order.
  static std::vector<std::string> ListWiredInterfaceIps();
  bool HasActiveConnection() const;

  // Owner-side stream state and owner messages.
  void BroadcastBufferAdjust();
  void RequestBufferStatus();
  void SendBufferReset();
  void SendBufferStatusReset();
  void ClearBufferStatus(int id) { ownerStreams.ClearBufferStatus(id); }
  void RecordBufferDrop(int id, double now) { ownerStreams.RecordBufferDrop(id, now); }
  BufferStatusTable GetBufferStatus() const { return ownerStreams.GetBufferStatus(); }
  std::set<int> GetActiveStreamIds() const { return ownerStreams.GetActiveStreamIds(); }
  DropStatsTable GetDropStats() const { return ownerStreams.GetDropStats(); }

  // Receive groups and stream requests.
  std::vector<InputStreamStatus> GetInputStreamStates() const;
  void SetStreamActive(int id, bool activate) { ownerStreams.SetStreamActive(id, activate); }
  void SendStreamRequestToOwner(const std::string& group, const std::string& action);
  std::string GetActiveMcastBase() const;
  // The SAP listener's stamp: an announcement named this receive group.
  void StampSapSeen(const std::string& group);

  // SAP announcer: withdraws the output streams that oldConfig announced, on every
  // wired interface (else on interfaceIp), with SAP deletions. Blocks 10 ms per
  // stream and interface.
  void BroadcastStreamDeletion(const AppConfig& oldConfig, const std::string& interfaceIp);

  // The command interpreter and the status object.
  void ProcessCommand(const std::string& command, std::string& response, const std::string& localIp,
                      const std::string& peerIp, std::string& managerName);
  bool ExecuteCommand(const std::string& command, AppConfig& cfg, nlohmann::json& reply,
                      std::string& replyKey, const std::string& localIp, const std::string& peerIp,
                      std::string& managerName);
  void BroadcastModelInfo();

 private:
  class GroupSocket;
  using GroupSocketPtr = std::shared_ptr<GroupSocket>;
  using TimerPtr = std::shared_ptr<boost::asio::steady_timer>;
  using ConnectionPtr = std::shared_ptr<ControlConnection>;

  struct SapListenSocket;
  class SapReceiveHandler;

  SapHooks WithBuiltInSap(SapHooks hooks);
  void InitDeviceName();
  Clock::time_point Now() const { return clock(); }

  // Receive groups; called only with the update lock held, which keeps joins and leaves apart.
  void UpdateAudioMulticastGroups(const std::string& base, int inputChannels);
  void LeaveAllMulticastGroups();
  void StartGroupMonitor(const GroupSocketPtr& socket, const std::string& group);
  void GroupMonitorTick(const boost::system::error_code& ec, TimerPtr timer, GroupSocketPtr socket,
                        std::string group);

  // SAP announcer.
  void SapAnnouncerThread();
  bool PauseBetweenAnnouncements();
  void SendDiscoveryAnnouncement(boost::asio::ip::udp::socket& socket,
                                 const boost::asio::ip::udp::endpoint& destination,
                                 const std::string& interfaceIp);
  void SendStreamAnnouncement(boost::asio::ip::udp::socket& socket,
                              const boost::asio::ip::udp::endpoint& destination, int index,
                              std::uint32_t group, const AppConfig& cfg, const std::string& interfaceIp,
                              bool deletion);

  // SAP listener.
  void StartSapListener();
  void RestartSapListener();
  void StopSapListener();
  // Arms one receive on listener when it is still the current, open listening
  // socket and the manager runs. Called with sapListenMutex held.
  void WaitForSapPacket(const std::shared_ptr<SapListenSocket>& listener);

  // TCP control server.
  void TcpServerThread();
  void ServeAcceptor(boost::asio::ip::tcp::acceptor& listener,
                     const std::shared_ptr<boost::asio::io_context>& context);
  void StartConnectionThread(ConnectionPtr connection);
  void HandleTcpSession(ConnectionPtr connection);
  bool Greet(ControlConnection& connection);
  void ServeLines(ControlConnection& connection, const std::string& remoteIp, const std::string& localIp);
  void RemoveConnection(const ControlConnection& connection);
  // Shuts the listed connections of peer down and unlists them. Returns them
  // with those of peer that are already unlisted but not yet past their owner release.
  std::vector<ConnectionPtr> ReplaceConnectionsOf(const std::string& peer);
  // Unlists a connection whose owner release is still to come; forgotten once its thread is done.
  void UnlistEndingConnection(const ConnectionPtr& connection, const std::string& peer);
  void ForgetEndedConnection(const ControlConnection& connection);
  void WaitForConnectionThreads(std::chrono::milliseconds bound);

  // Writes line to every listed connection, or only to those whose peer is
  // `owner`, without holding the connection-list lock across the writes. A
  // connection that is closed or whose write fails leaves the list.
  void SendToConnections(const std::string& line, const std::string* owner);
  // The listed connections that are open, or only those whose peer is `owner`.
  std::vector<ConnectionPtr> ListedConnections(const std::string* owner) const;

  std::function<Clock::time_point()> clock;
  SapHooks sap;
  std::function<void()> greetingConfigRead;
  std::function<void()> serversStarted;
  std::function<void()> connectionEnding;
  std::chrono::milliseconds sapAnnouncePause;

  // Lock order, outermost first: update lock, receive-stream lock, configuration
  // lock, buffer lock (in ownerStreams), connection-list lock, a connection's
  // write lock, a group socket's lock; the Logger's lock after all. The
  // acceptor lock, the connection-thread lock, the SAP listener lock, a
  // connection's end lock and the fan-out's own locks are taken alone. Each
  // connection has a write lock of its own; lines to all connections are sent
  // only under the update lock, so every connection receives them in one order.
  // A new connection waits for the end of the older ones of its peer holding no lock.
  // The update lock: one UpdateConfig, Start, Stop or greeting applies its effects at a time.
  std::mutex updateMutex;
  mutable std::mutex configMutex;
  AppConfig config;
  std::atomic<bool> running{false};
  std::string deviceName;
  std::wstring deviceNameW;
  std::thread tcpServerThread;
  std::thread sapAnnouncerThread;
  // Declared before every socket made on it, so it is destroyed after them.
  boost::asio::io_context ioContext;
  std::mutex acceptorMutex;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::vector<GroupSocketPtr> rxGroupSockets;  // receive-stream lock
  std::string activeMcastBase;                 // receive-stream lock
  std::atomic<int> maxChannels{128};
  mutable std::mutex sessionsMutex;
  std::vector<ConnectionPtr> sessions;
  // Unlisted connections, by peer, whose owner release is still to come (connection-list lock).
  std::vector<std::pair<std::string, ConnectionPtr>> endingSessions;
  ConnectionFanOut fanOut;
  mutable std::mutex rxStreamsMutex;
  std::map<std::string, std::shared_ptr<InputStreamState>> rxStreams;
  OwnerStreamTables ownerStreams;
  std::mutex connectionThreadsMutex;
  std::condition_variable connectionThreadsDone;
  int connectionThreads = 0;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> workGuard;
  std::thread ioThread;
  // The listening socket is replaced on the thread of Start or UpdateConfig
  // while the I/O thread completes receives of the old one.
  std::mutex sapListenMutex;
  std::shared_ptr<SapListenSocket> sapListenSocket;  // sapListenMutex
};
