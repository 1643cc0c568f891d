/*
 * Sends commands through real loopback connections to a running manager and checks which lines
 * reach the sender and which reach the other clients. A change of the configuration sends the new
 * status object to everyone, while the reply goes to the sender alone. Unlike the direct
 * interpreter tests, the configuration here lives in the manager and carries over from one command
 * to the next, so the order of the commands matters. The later tests cover input that is not
 * UTF-8, repeated names and the messages meant for the owner only.
 */
#include <cstring>

#include "ManagerFixture.h"

namespace {

using kemvo::testing::FakeManager;

// Cannot be mistaken for a received line, and keeps the tables readable and independent of the
// status object's contents.
const std::string STATUS = "<status object>";
const std::string OK_SAMPLERATE = R"({"samplerate":{"status":"ok"}})";
const std::string OK_CHANNELS = R"({"channels":{"status":"ok"}})";
const std::string REFUSED = R"({"role":{"gain_role":"follower","network_role":"NONE"}})";

class CommandsOverConnections : public ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    // A skip in the base SetUp ends only that function, so without this test the manager would be
    // started for a skipped test.
    if (IsSkipped()) return;
    manager->Start();
  }

  // Lines seen by a client, with the current status object written as STATUS.
  std::vector<std::string> Seen(FakeManager& client) {
    // The lines are collected before the configuration is read. A status line is replaced only if
    // it equals the present state, so an outdated one stays as it is and fails the comparison.
    auto lines = Drain(client);
    const std::string status = StatusLine(manager->GetConfig());
    for (auto& line : lines) {
      if (line == status) line = STATUS;
    }
    return lines;
  }
};

TEST_F(CommandsOverConnections, CommandTable) {
  // A reaches the agent on 127.0.0.5, so its claim moves the interface there.
  auto a = ConnectGreeted("127.0.0.2", "127.0.0.5");
  auto b = ConnectGreeted("127.0.0.3");
  ASSERT_TRUE(a && b);
  Drain(*a);  // b's greeting sent a network buffer line to a as well
  const std::string processingError =
      R"({"error":{"code":"processing_error","message":"[json.exception.type_error.302] type must be string, but is number"}})";
  const std::string ownedSamplerate =
      R"({"samplerate":{"message":"Device is owned by another manager","status":"error"}})";
  const std::string ownedChannels =
      R"({"channels":{"message":"Device is owned by another manager","status":"error"}})";
  const std::string unknown =
      R"({"error":{"code":"unknown_command","command":"volume","message":"The received command is not supported."}})";

  // One command and the complete lists of lines expected at both ends, in order. An empty list
  // means that the client must receive nothing.
  struct Step {
    const char* name;
    bool fromA;
    std::string line;
    std::vector<std::string> atSender;
    std::vector<std::string> atOther;
  };
  // The steps form one session. A names itself while the device is free, which sends nothing, and
  // the claim then uses that name. From the claim until the release, B's commands are refused,
  // apart from its stream request.
  const Step steps[] = {
      {"rate change: status object before the reply",
       true,
       R"({"samplerate":"96k"})",
       {STATUS, OK_SAMPLERATE},
       {STATUS}},
      {"same rate: reply only", true, R"({"samplerate":"96k"})", {OK_SAMPLERATE}, {}},
      {"channels 24 selects 16", true, R"({"channels":"24"})", {STATUS, OK_CHANNELS}, {STATUS}},
      {"a name from a free device's manager", true, R"({"modelid":{"name":"Desk A"}})", {}, {}},
      {"claim",
       true,
       R"({"role":{"network_role":"owned"}})",
       {STATUS, R"({"role":{"reason":"Role request processed","status":"ok"}})"},
       {STATUS}},
      {"claim by another", false, R"({"role":{"network_role":"owned"}})", {REFUSED}, {}},
      {"release by another", false, R"({"role":{"network_role":"free"}})", {REFUSED}, {}},
      {"rate from another", false, R"({"samplerate":"48k"})", {ownedSamplerate}, {}},
      {"channels from another", false, R"({"channels":64})", {ownedChannels}, {}},
      {"stream request from another", false, R"({"streamrequest":"239.69.1.2"})", {}, {}},
      {"shared", false, R"({"role":{"network_role":"shared"}})", {REFUSED}, {}},
      {"wrong type", true, R"({"role":{"network_role":5}})", {processingError}, {}},
      {"owner renames", true, R"({"model":{"name":"Desk B"}})", {STATUS}, {STATUS}},
      {"unknown", true, R"({"volume":3})", {unknown}, {}},
      {"not one member", true, R"({"a":1,"b":2})", {}, {}},
      {"not an object", true, "[1]", {}, {}},
      {"release",
       true,
       R"({"role":{"network_role":"free"}})",
       {STATUS, R"({"role":{"status":"ok"}})"},
       {STATUS}},
  };
  for (const auto& step : steps) {
    FakeManager& sender = step.fromA ? *a : *b;
    FakeManager& other = step.fromA ? *b : *a;
    sender.SendLine(step.line);
    // The whole list is compared, so this also checks that the status object comes before the
    // reply and that no extra line was sent.
    EXPECT_EQ(Seen(sender), step.atSender) << step.name;
    EXPECT_EQ(Seen(other), step.atOther) << step.name;
    // Looked at right after the claim because the later steps rename the manager and finally
    // release the device.
    if (std::string(step.name) == "claim") {
      const AppConfig cfg = manager->GetConfig();
      EXPECT_STREQ(cfg.Owner, "127.0.0.2");
      EXPECT_STREQ(cfg.InterfaceIP, "127.0.0.5");
      EXPECT_STREQ(cfg.ManagerName, "Desk A");
    }
  }
  const AppConfig cfg = manager->GetConfig();
  EXPECT_EQ(cfg.SampleRate, 96000);
  // "24" selected 16 channels but set the limit to 24. B's later attempts to set 48k and 64
  // channels left no trace.
  EXPECT_EQ(cfg.InputChannels, 16);
  EXPECT_EQ(manager->GetMaxChannels(), 24);
  EXPECT_EQ(manager->GetActiveStreamIds(), (std::set<int>{2}));
}

TEST_F(CommandsOverConnections, InvalidUtf8IsAnsweredAndTheOwnerKeepsTheRole) {
  auto owner = ConnectGreeted("127.0.0.2");
  ASSERT_TRUE(owner);
  owner->SendLine(R"({"role":{"network_role":"owned"}})");
  // The claim also sends a status object ahead of its reply. Waiting for the reply by its
  // beginning leaves the error as the next line to be read.
  ASSERT_TRUE(owner->ReadLineStartingWith(R"({"role")"));

  // The bytes FF and FE never occur in valid UTF-8. The error message quotes the input, so the
  // reply can be sent only if the bad byte is replaced.
  owner->SendLine("{\"name\":\"\xFF\xFE\"}");
  auto reply = owner->ReadLine();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rfind(R"({"error":{"code":"invalid_json","message":)", 0), 0u) << *reply;
  EXPECT_NE(reply->find("\xEF\xBF\xBD"), std::string::npos) << *reply;
  // The answer to the ping shows that the connection outlived the bad line; losing it could have
  // cost the owner its role.
  owner->SendLine("__PING__ alive");
  EXPECT_EQ(owner->ReadLine(), "__PONG__ alive");
  EXPECT_STREQ(manager->GetConfig().Owner, "127.0.0.2");
  EXPECT_STREQ(manager->GetConfig().NetRole, "owned");
}

TEST_F(CommandsOverConnections, OwnerRepeatingANameLongerThanTheFieldChangesNothing) {
  auto owner = ConnectGreeted("127.0.0.2");
  auto other = ConnectGreeted("127.0.0.3");
  ASSERT_TRUE(owner && other);
  owner->SendLine(R"({"role":{"network_role":"owned"}})");
  // 70 letters are cut to the 63 that the field holds. The repeated command carries all 70 again,
  // so the stored text and the sent text differ although nothing is new.
  const std::string rename = R"({"model":{"name":")" + std::string(70, 'n') + "\"}}";
  owner->SendLine(rename);
  Drain(*owner);
  Drain(*other);
  EXPECT_EQ(std::string(manager->GetConfig().ManagerName), std::string(63, 'n'));
  const std::string updated = "Manager Name updated: " + std::string(63, 'n');
  ASSERT_EQ(Count(LogText(), updated), 1u);
  // A mark in the store that any save would overwrite.
  AppConfig marked = manager->GetConfig();
  marked.SampleRate = 96000;
  SaveSettings(marked);

  owner->SendLine(rename);
  EXPECT_EQ(Seen(*owner), std::vector<std::string>{});
  EXPECT_EQ(Seen(*other), std::vector<std::string>{});
  EXPECT_EQ(Count(LogText(), updated), 1u);
  EXPECT_EQ(LoadSettings().SampleRate, 96000) << "the repeat saved the settings";
}

TEST_F(CommandsOverConnections, OwnerMessagesReachOnlyTheOwner) {
  SetConfig([](AppConfig& cfg) {
    SetTextField(cfg.NetRole, "owned");
    SetTextField(cfg.Owner, "127.0.0.2");
    SetTextField(cfg.McastBase, "239.1.2.3");
  });
  auto owner = ConnectGreeted("127.0.0.2");
  auto other = ConnectGreeted("127.0.0.3");
  ASSERT_TRUE(owner && other);
  Drain(*owner);  // other's greeting sent a network buffer line here too

  manager->RequestBufferStatus();
  // The 3 in the messages matches the last number of the base 239.1.2.3.
  EXPECT_EQ(Drain(*owner), (std::vector<std::string>{R"({"bufferStatus":3})"}));
  owner->SendLine(R"({"bufferStatusResponse":{"3":{"max":40,"min":0}}})");
  Drain(*owner);
  EXPECT_EQ(manager->GetBufferStatus(), (BufferStatusTable{{3, {40, 0}}}));
  manager->RecordBufferDrop(3, 1.0);

  manager->SendBufferStatusReset();
  EXPECT_EQ(Drain(*owner), (std::vector<std::string>{R"({"bufferStatusReset":3})"}));
  EXPECT_TRUE(manager->GetBufferStatus().empty());
  // The status reset empties the buffer table but keeps the recorded drops; only the buffer reset
  // below clears those.
  EXPECT_TRUE(manager->GetDropStats().at(3).seen);

  manager->SendBufferReset();
  EXPECT_EQ(Drain(*owner), (std::vector<std::string>{R"({"bufferReset":3})"}));
  EXPECT_TRUE(manager->GetDropStats().empty());
  EXPECT_TRUE(Drain(*other).empty()) << "other managers get no owner message";

  // Without transmission there is no owner to tell; the tables are still emptied.
  SetConfig([](AppConfig& cfg) { cfg.TxEnable = false; });
  Drain(*owner);
  Drain(*other);
  // The earlier reset left the statistics empty, so a new drop is needed to show that this reset
  // clears them too.
  manager->RecordBufferDrop(3, 1.0);
  manager->RequestBufferStatus();
  manager->SendBufferReset();
  EXPECT_TRUE(Drain(*owner).empty());
  EXPECT_TRUE(manager->GetDropStats().empty());
}

}  // namespace
