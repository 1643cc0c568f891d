// The agent's command round trip with 200 manager connections open: "__PING__"
// to "__PONG__", and a "samplerate" change to its reply on the commanding
// connection and to the status object on the last connection. The real agent
// core serves port 9610 in a private network; beside it, in the same run, a
// bare line server of the same shape (BareLineServer) is measured the same
// way. Reported in microseconds, p50 and p99, and the agent's p99 over the
// bare one. Needs network namespaces (run as root).

#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BareLineServer.h"
#include "JsonLine.h"
#include "LineClient.h"
#include "MeasuredProcess.h"
#include "NetworkManager.h"
#include "PrivateNetwork.h"
#include "ScopedTestRoot.h"
#include "StatusObject.h"

namespace {

using kemvo::bench::LineClient;
using kemvo::bench::PercentileUs;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 200;
constexpr int kPings = 2000;
constexpr int kRateChanges = 400;
constexpr int kBarePort = 9620;
const std::string kRateReply = R"({"samplerate":{"status":"ok"}})";
const std::string kStatusPrefix = R"({"modelid")";

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Reads and drops whatever the silent connections receive, so that no
// broadcast ever blocks on a full socket buffer.
class Drain {
 public:
  explicit Drain(const std::vector<std::unique_ptr<LineClient>>& clients) : epoll(::epoll_create1(0)) {
    for (const auto& client : clients) {
      epoll_event interest{EPOLLIN, {.fd = client->Fd()}};
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, client->Fd(), &interest);
    }
    reader = std::thread([this] { Run(); });
  }
  ~Drain() {
    stop = true;
    reader.join();
    ::close(epoll);
  }

 private:
  void Run() {
    epoll_event ready[64];
    char chunk[65536];
    while (!stop) {
      const int n = ::epoll_wait(epoll, ready, 64, 20);
      for (int i = 0; i < n; ++i) {
        if (::read(ready[i].data.fd, chunk, sizeof(chunk)) <= 0) {
          ::epoll_ctl(epoll, EPOLL_CTL_DEL, ready[i].data.fd, nullptr);
        }
      }
    }
  }

  int epoll;
  std::atomic<bool> stop{false};
  std::thread reader;
};

struct RoundTrips {
  std::vector<double> ping, rateReply, rateLast;
  bool ok = false;
};

// Opens the connections from 127.0.1.1 up (one peer address each: the agent
// keeps one connection per peer) and measures from the first and the last.
RoundTrips Measure(int port) {
  RoundTrips trips;
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int k = 0; k < kConnections; ++k) {
    const std::string local = "127.0.1." + std::to_string(k + 1);
    auto client = std::make_unique<LineClient>(local, "127.0.0.1", port);
    if (!client->Connected()) return trips;
    clients.push_back(std::move(client));
  }
  LineClient& first = *clients.front();
  LineClient& last = *clients.back();
  // Every greeting reached every connection before the silent ones go to the drain.
  for (auto& client : clients) {
    if (!client->SendLine("__PING__ ready") || !client->ReadUntil("__PONG__ ready")) return trips;
  }
  std::vector<std::unique_ptr<LineClient>> silent(std::make_move_iterator(clients.begin() + 1),
                                                  std::make_move_iterator(clients.end() - 1));
  Drain drain(silent);

  for (int i = 0; i < kPings; ++i) {
    const std::string token = std::to_string(i);
    const auto sent = Clock::now();
    first.SendLine(std::string("__PING__ ").append(token));
    if (!first.ReadUntil(std::string("__PONG__ ").append(token))) return trips;
    trips.ping.push_back(Microseconds(Clock::now() - sent));
  }
  for (int i = 0; i < kRateChanges; ++i) {
    const auto sent = Clock::now();
    first.SendLine(i % 2 == 0 ? R"({"samplerate":"96k"})" : R"({"samplerate":"48k"})");
    // The agent broadcasts the status object before it replies, so the last
    // connection's line is read first.
    if (!last.ReadUntil(kStatusPrefix)) return trips;
    const auto atLast = Clock::now();
    if (!first.ReadUntil(kRateReply)) return trips;
    const auto replied = Clock::now();
    trips.rateLast.push_back(Microseconds(atLast - sent));
    trips.rateReply.push_back(Microseconds(replied - sent));
  }
  trips.ok = true;
  return trips;
}

void Report(benchmark::State& state, const std::string& name, std::vector<double>& agent,
            std::vector<double>& bare) {
  const double agentP99 = PercentileUs(agent, 0.99);
  const double bareP99 = PercentileUs(bare, 0.99);
  state.counters[name + "_p50_us"] = PercentileUs(agent, 0.50);
  state.counters[name + "_p99_us"] = agentP99;
  state.counters["bare_" + name + "_p50_us"] = PercentileUs(bare, 0.50);
  state.counters["bare_" + name + "_p99_us"] = bareP99;
  state.counters[name + "_p99_ratio"] = bareP99 > 0 ? agentP99 / bareP99 : 0;
}

void BM_AgentRoundTripWith200Managers(benchmark::State& state) {
  static const auto refused = kemvo::testing::EnterPrivateNetwork();
  if (refused) {
    state.SkipWithError(("network namespaces are refused: " + *refused).c_str());
    return;
  }
  platform::testing::ScopedTestRoot root;
  NetworkManager manager;
  manager.Start();
  // The server thread listens soon after Start.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The bare server sends a line as long as the agent's status object.
  const std::string status = SerializeJson(BuildStatusObject(manager.GetConfig(), manager.GetDeviceName()));
  for (auto _ : state) {
    RoundTrips agent = Measure(TCP_CONTROL_PORT);
    kemvo::bench::BareLineServer bareServer(kBarePort, status, kRateReply);
    RoundTrips bare = Measure(kBarePort);
    if (!agent.ok || !bare.ok) {
      state.SkipWithError("a connection failed or an answer did not come");
      break;
    }
    Report(state, "ping", agent.ping, bare.ping);
    Report(state, "rate_reply", agent.rateReply, bare.rateReply);
    Report(state, "rate_last", agent.rateLast, bare.rateLast);
  }
  manager.Stop();
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_AgentRoundTripWith200Managers)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", Min)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
