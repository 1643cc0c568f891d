#include <dirent.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "LineFramer.h"
#include "ManagerFixture.h"

namespace {

using kemvo::testing::FakeManager;
using namespace std::chrono_literals;

int ThreadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
  }
  return count;
}

class TcpControl : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    if (IsSkipped()) return;
    threadsBefore = ThreadCount();
    manager->Start();
  }
  int threadsBefore = 0;
};

TEST_F(TcpControl, GreetsWithStatusObjectThenNetworkBuffer) {
  auto first = Connect("127.0.0.2");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ReadLine(), StatusLine(manager->GetConfig()));
  EXPECT_EQ(first->ReadLine(), R"({"bufferAdjust":{"bufferSize":48,"tol":47}})");
  // A second manager's greeting reaches every open connection's network buffer line.
  auto second = ConnectGreeted("127.0.0.3");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->ReadLine(), R"({"bufferAdjust":{"bufferSize":48,"tol":47}})");
  EXPECT_TRUE(manager->HasActiveConnection());
}

// The last of lines that starts with prefix; empty when none does.
std::string LastStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->rfind(prefix, 0) == 0) return *line;
  }
  return {};
}

TEST_F(TcpControl, UpdateStoredWhileAGreetingIsSentReachesEveryManagerLast) {
  // The update is tried once the second greeting has read the configuration. The
  // greeting waits up to a second for it: unless the greeting keeps it out, the
  // update stores and sends its lines ahead of the greeting's stale ones.
  std::promise<void> greetingInWindow;
  std::promise<void> updateDone;
  auto updateDoneFuture = updateDone.get_future();
  std::atomic<int> greetings{0};
  greetingConfigRead = [&] {
    if (++greetings != 2) return;
    greetingInWindow.set_value();
    updateDoneFuture.wait_for(1s);
  };
  std::thread updater([&, inWindow = greetingInWindow.get_future()] {
    if (inWindow.wait_for(10s) != std::future_status::ready) return;
    SetConfig([](AppConfig& cfg) {
      SetTextField(cfg.NetRole, "owned");
      SetTextField(cfg.Owner, "127.0.0.9");
      cfg.RemoteBufferSize = 96;
    });
    updateDone.set_value();
  });
  auto first = ConnectGreeted("127.0.0.2");
  auto second = Connect("127.0.0.3");
  updater.join();
  ASSERT_TRUE(first && second);
  ASSERT_EQ(greetings.load(), 2);

  ASSERT_STREQ(manager->GetConfig().Owner, "127.0.0.9");
  const std::string status = StatusLine(manager->GetConfig());
  const std::string buffer = SerializeJson(BufferAdjustMessage(96));
  for (auto* client : {first.get(), second.get()}) {
    const auto lines = Drain(*client);
    EXPECT_EQ(LastStartingWith(lines, "{\"modelid\""), status);
    EXPECT_EQ(LastStartingWith(lines, "{\"bufferAdjust\""), buffer);
  }
}

TEST_F(TcpControl, FramesLinesAndAnswersKeepAliveTokens) {
  auto client = ConnectGreeted("127.0.0.2");
  ASSERT_TRUE(client);
  const std::string unknown =
      R"({"error":{"code":"unknown_command","command":"a","message":"The received command is not supported."}})";
  const std::string unknownB =
      R"({"error":{"code":"unknown_command","command":"b","message":"The received command is not supported."}})";
  // Two messages in one segment, answered in order.
  client->SendRaw("{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(client->ReadLine(), unknown);
  EXPECT_EQ(client->ReadLine(), unknownB);
  // One message split over segments.
  client->SendRaw("{\"a\"");
  std::this_thread::sleep_for(50ms);
  client->SendRaw(":1}");
  std::this_thread::sleep_for(50ms);
  client->SendRaw("\r\n");
  EXPECT_EQ(client->ReadLine(), unknown);
  // Blank lines get nothing; tokens are answered trimmed.
  client->SendRaw("\n  \t\r\n__PING__42\n__BEAT__ 7 \t\r\n__PING__\n");
  EXPECT_EQ(client->ReadLine(), "__PONG__42");
  EXPECT_EQ(client->ReadLine(), "__BEAT__ 7");
  EXPECT_EQ(client->ReadLine(), "__PONG__");
  // A token after other characters is a command.
  client->SendLine("x__PING__");
  auto notJson = client->ReadLine();
  ASSERT_TRUE(notJson);
  EXPECT_EQ(notJson->rfind(R"({"error":{"code":"invalid_json")", 0), 0u) << *notJson;
}

TEST_F(TcpControl, LineBeyondTheCapClosesOnlyThatConnection) {
  auto bystander = ConnectGreeted("127.0.0.3");
  auto longest = ConnectGreeted("127.0.0.4");
  auto flooder = ConnectGreeted("127.0.0.2");
  ASSERT_TRUE(bystander && longest && flooder);
  Drain(*bystander);  // the later greetings' network buffer lines
  Drain(*longest);
  longest->SendLine("__PING__" + std::string(MAX_LINE_BYTES - 8, 'x'));
  const auto pong = longest->ReadLine();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->size(), MAX_LINE_BYTES);
  EXPECT_EQ(pong->rfind("__PONG__xxx", 0), 0u);

  flooder->SendRaw(std::string(70000, 'y') + "\n");
  EXPECT_TRUE(flooder->WaitClosed());
  bystander->SendLine("__PING__ still here");
  EXPECT_EQ(bystander->ReadLine(), "__PONG__ still here");
}

TEST_F(TcpControl, ResetsRightAfterConnectingDoNotEndTheServer) {
  for (int i = 0; i < 50; ++i) {
    auto client = Connect("127.0.0.2");
    ASSERT_TRUE(client);
    client->Reset();
  }
  auto normal = Connect("127.0.0.3");
  ASSERT_TRUE(normal);
  auto hello = normal->ReadLine();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->rfind("{\"modelid\"", 0), 0u);
  const std::string log = LogText();
  EXPECT_NE(log.find("TCP connection closed by its peer before it could be served."), std::string::npos)
      << "no reset reached the server before its accept";
  EXPECT_EQ(log.find("TCP Server Error"), std::string::npos);
}

TEST_F(TcpControl, StopWithClientsConnectedEndsEveryThreadPromptly) {
  std::vector<std::unique_ptr<FakeManager>> clients;
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    clients.push_back(ConnectGreeted(address));
    ASSERT_TRUE(clients.back());
  }
  const auto start = std::chrono::steady_clock::now();
  manager->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (auto& client : clients) EXPECT_TRUE(client->WaitClosed(1s));
  EXPECT_FALSE(manager->HasActiveConnection());
  // A detached thread that has let go of the manager may take a moment more to vanish.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ThreadCount() != threadsBefore && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ThreadCount(), threadsBefore);
  const std::string log = LogText();
  EXPECT_NE(log.find("TCP connection closed for 127.0.0.4"), std::string::npos);
  EXPECT_EQ(log.find("TCP Server Error"), std::string::npos);
}

TEST_F(TcpControl, NewestConnectionOfAPeerWinsAndItsEndReleasesTheRole) {
  auto older = ConnectGreeted("127.0.0.2");
  ASSERT_TRUE(older);
  older->SendLine(R"({"role":{"network_role":"owned","multicast_address_base":"239.69.1.0"}})");
  ASSERT_TRUE(older->ReadLineStartingWith(R"({"role")"));
  ASSERT_STREQ(manager->GetConfig().Owner, "127.0.0.2");

  auto bystander = ConnectGreeted("127.0.0.3");
  auto newer = Connect("127.0.0.2");
  ASSERT_TRUE(bystander && newer);
  EXPECT_TRUE(older->WaitClosed());
  // The old connection's end frees the device; everyone left sees it.
  auto freed = bystander->ReadLineStartingWith(R"({"modelid")");
  ASSERT_TRUE(freed);
  EXPECT_NE(freed->find(R"("role_status":"free")"), std::string::npos) << *freed;
  EXPECT_STREQ(manager->GetConfig().NetRole, "free");
  EXPECT_TRUE(TakeDriverSignal());
  // The reconnected manager claims again.
  ASSERT_TRUE(newer->ReadLineStartingWith(R"({"bufferAdjust")"));
  newer->SendLine(R"({"role":{"network_role":"owned"}})");
  EXPECT_EQ(newer->ReadLineStartingWith(R"({"role")"),
            R"({"role":{"reason":"Role request processed","status":"ok"}})");
  EXPECT_STREQ(manager->GetConfig().Owner, "127.0.0.2");
}

// An owner that comes back on a new connection and claims at once keeps the
// device, however late the thread of its old connection gets to its end.
class OwnerReconnect : public TcpControl, public ::testing::WithParamInterface<bool> {
 protected:
  static constexpr const char* kClaim =
      R"({"role":{"network_role":"owned","multicast_address_base":"239.69.1.0"}})";
  static constexpr const char* kClaimed = R"({"role":{"reason":"Role request processed","status":"ok"}})";

  // Waits, bounded, until the old connection's owner release has run and every update it made is applied.
  void WaitForRelease() {
    const std::string released = "Releasing 'owned' role because manager 127.0.0.2 disconnected.";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Count(LogText(), released) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(Count(LogText(), released), 1u);
    manager->UpdateConfig([](AppConfig&) { return false; });
  }
};

TEST_P(OwnerReconnect, ClaimOnTheNewConnectionOutlivesTheEndOfTheOldOne) {
  const bool managerClosesFirst = GetParam();
  // The old connection's end waits for the new claim to be answered, for two seconds at most.
  std::promise<void> claimAnswered;
  std::shared_future<void> answered = claimAnswered.get_future().share();
  connectionEnding = [answered] { answered.wait_for(2s); };

  auto older = ConnectGreeted("127.0.0.2");
  ASSERT_TRUE(older);
  older->SendLine(kClaim);
  ASSERT_EQ(older->ReadLineStartingWith(R"({"role")"), kClaimed);
  if (managerClosesFirst) older->Close();
  auto newer = Connect("127.0.0.2");
  ASSERT_TRUE(newer);
  ASSERT_TRUE(newer->ReadLineStartingWith(R"({"bufferAdjust")"));
  newer->SendLine(kClaim);
  EXPECT_EQ(newer->ReadLineStartingWith(R"({"role")"), kClaimed);
  claimAnswered.set_value();
  if (!managerClosesFirst) {
    EXPECT_TRUE(older->WaitClosed());
  }
  WaitForRelease();

  const AppConfig cfg = manager->GetConfig();
  EXPECT_STREQ(cfg.NetRole, "owned");
  EXPECT_STREQ(cfg.Owner, "127.0.0.2");
  EXPECT_STREQ(cfg.McastBase, "239.69.1.0");
  EXPECT_EQ(manager->GetActiveMcastBase(), "239.69.1.0");
  const std::string lastStatus = LastStartingWith(Drain(*newer), R"({"modelid")");
  EXPECT_EQ(lastStatus.find(R"("role_status":"free")"), std::string::npos) << lastStatus;
}

INSTANTIATE_TEST_SUITE_P(TcpControl, OwnerReconnect, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "ManagerClosesTheOldConnectionFirst" : "NewConnectionReplacesTheOldOne");
});

TEST_F(TcpControl, OwnerOnAnotherLocalAddressMovesTheInterface) {
  SetConfig([](AppConfig& cfg) {
    SetTextField(cfg.NetRole, "owned");
    SetTextField(cfg.Owner, "127.0.0.2");
  });
  auto loopbackDefault = ConnectGreeted("127.0.0.2", "127.0.0.1");
  ASSERT_TRUE(loopbackDefault);
  EXPECT_STREQ(manager->GetConfig().InterfaceIP, "0.0.0.0");
  loopbackDefault.reset();
  // The release of the closed connection is asynchronous; claim again once it happened.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::strcmp(manager->GetConfig().NetRole, "free") != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  SetConfig([](AppConfig& cfg) {
    SetTextField(cfg.NetRole, "owned");
    SetTextField(cfg.Owner, "127.0.0.2");
  });
  TakeDriverSignal();
  auto client = Connect("127.0.0.2", "127.0.0.9");
  ASSERT_TRUE(client);
  auto hello = client->ReadLine();
  ASSERT_TRUE(hello);
  EXPECT_STREQ(manager->GetConfig().InterfaceIP, "127.0.0.9");
  EXPECT_EQ(*hello, StatusLine(manager->GetConfig()));
  EXPECT_TRUE(TakeDriverSignal());
  EXPECT_EQ(listenerRestarts.load(), 1);
}

TEST_F(TcpControl, AWriteThatCannotFinishIsBoundedAndDropsOnlyThatPeer) {
  auto stuck = ConnectGreeted("127.0.0.2");
  ASSERT_TRUE(stuck);
  // The stuck manager reads nothing more; broadcasts fill its socket until a write times out.
  const auto start = std::chrono::steady_clock::now();
  while (manager->HasActiveConnection() && std::chrono::steady_clock::now() - start < 60s) {
    manager->BroadcastModelInfo();
  }
  EXPECT_FALSE(manager->HasActiveConnection());
  EXPECT_TRUE(stuck->WaitClosed(20s));
  auto fresh = ConnectGreeted("127.0.0.3");
  ASSERT_TRUE(fresh);
  const auto stopStart = std::chrono::steady_clock::now();
  manager->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopStart, 5s);
}

}  // namespace
