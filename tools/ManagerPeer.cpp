// kemvo-manager-peer: a remote manager of the agent. Connects to the control
// port, takes its steps in order (name, ownership claim or release, sample
// rate, channels, raw lines, waits for a time or for SIGUSR1), waits for the
// reply of each command and prints every line it sends ("> ") and receives
// ("< "). Exit 0 when every
// command was answered with "status":"ok", 1 when one was refused, went
// unanswered, or the connection failed or was ended by the agent, 2 for bad
// arguments.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ManagerScript.h"

namespace {

using Clock = std::chrono::steady_clock;
using kemvo::peers::ManagerScript;
using kemvo::peers::ManagerStep;

constexpr std::size_t MAX_LINE = 1 << 20;
constexpr auto REPLY_WAIT = std::chrono::seconds(5);

std::atomic<bool> g_stop{false};
std::atomic<bool> g_proceed{false};

void OnSignal(int) { g_stop = true; }
void OnProceed(int) { g_proceed = true; }

class LineConnection {
 public:
  ~LineConnection() {
    if (fd >= 0) ::close(fd);
  }

  bool Connect(const ManagerScript& script) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(script.connectSeconds));
    do {
      if (TryConnect(script)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (Clock::now() < deadline && !g_stop);
    return false;
  }

  bool Send(const std::string& line) {
    std::printf("> %s\n", line.c_str());
    std::fflush(stdout);
    const std::string bytes = line + "\n";
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // The next line before the deadline, printed; nothing on time-out, close or stop.
  std::optional<std::string> Read(Clock::time_point deadline) {
    while (!g_stop && !closed) {
      const auto end = buffered.find('\n');
      if (end != std::string::npos) {
        std::string line = buffered.substr(0, end);
        buffered.erase(0, end + 1);
        std::printf("< %s\n", line.c_str());
        std::fflush(stdout);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
      char chunk[4096];
      const ssize_t length = ::recv(fd, chunk, sizeof(chunk), 0);
      if (length <= 0 || buffered.size() + static_cast<std::size_t>(length) > MAX_LINE) {
        closed = true;
        std::printf("closed: the agent ended the connection\n");
        return std::nullopt;
      }
      buffered.append(chunk, static_cast<std::size_t>(length));
    }
    return std::nullopt;
  }

  bool Closed() const { return closed; }

 private:
  bool TryConnect(const ManagerScript& script) {
    if (fd >= 0) ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (!script.bindAddress.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, script.bindAddress.c_str(), &local.sin_addr);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) return false;
    }
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(static_cast<std::uint16_t>(script.port));
    ::inet_pton(AF_INET, script.agent.c_str(), &agent.sin_addr);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&agent), sizeof(agent)) == 0;
  }

  int fd = -1;
  std::string buffered;
  bool closed = false;
};

// "ok" when the reply's payload says status ok; otherwise the payload as text.
std::string Verdict(const nlohmann::json& payload) {
  if (payload.is_object() && payload.value("status", "") == "ok") return "ok";
  return "refused " + payload.dump();
}

// Waits for the reply of key; its verdict, or why there is none.
std::string AwaitReply(LineConnection& connection, const std::string& key) {
  const auto deadline = Clock::now() + REPLY_WAIT;
  while (auto line = connection.Read(deadline)) {
    const auto message = nlohmann::json::parse(*line, nullptr, false);
    if (message.is_object() && message.size() == 1 && message.contains(key)) return Verdict(message[key]);
    if (message.is_object() && message.contains("error")) return "error " + message["error"].dump();
  }
  return connection.Closed() ? "connection closed" : "no reply";
}

void Listen(LineConnection& connection, Clock::time_point until) {
  while (!g_stop && !connection.Closed() && Clock::now() < until) connection.Read(until);
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto script =
      kemvo::peers::ParseManagerScript(std::vector<std::string>(argv + 1, argv + argc), &error);
  if (!script) {
    std::fprintf(stderr, "kemvo-manager-peer: %s\n%s", error.c_str(), kemvo::peers::MANAGER_PEER_USAGE);
    return 2;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGUSR1, OnProceed);

  LineConnection connection;
  if (!connection.Connect(*script)) {
    std::printf("result: cannot connect to %s:%d\n", script->agent.c_str(), script->port);
    return 1;
  }
  std::printf("connected: %s:%d\n", script->agent.c_str(), script->port);
  // The greeting: the status object, then the network buffer size.
  Listen(connection, Clock::now() + std::chrono::milliseconds(200));
  bool allOk = true;
  for (const ManagerStep& step : script->steps) {
    if (g_stop || connection.Closed()) break;
    if (step.kind == ManagerStep::Kind::Wait) {
      Listen(connection, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(step.seconds)));
      continue;
    }
    if (step.kind == ManagerStep::Kind::AwaitSignal) {
      while (!g_proceed.exchange(false) && !g_stop && !connection.Closed()) {
        Listen(connection, Clock::now() + std::chrono::milliseconds(100));
      }
      continue;
    }
    if (!connection.Send(step.line)) {
      allOk = false;
      break;
    }
    if (step.replyKey.empty()) continue;
    const std::string verdict = AwaitReply(connection, step.replyKey);
    std::printf("result: %s %s\n", step.replyKey.c_str(), verdict.c_str());
    std::fflush(stdout);
    allOk = allOk && verdict == "ok";
  }
  if (script->hold) Listen(connection, Clock::time_point::max());
  // A connection the agent ended is a failure too: the manager lost its hold on the device.
  allOk = allOk && !connection.Closed();
  return allOk ? 0 : 1;
}
