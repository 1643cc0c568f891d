/*
 * Each test sends a configuration change through the manager and checks its side effects: the
 * driver signal, the announcement deletions, listener restarts, the lines a connected client
 * receives, the joined groups and the stored settings. The fixture records these effects, and its
 * Take calls hand over what has gathered so far. A test therefore takes once to discard the
 * effects of its setup, makes the change, and takes again to judge that change alone. The later
 * tests cover refused and throwing edits, and how Start and Stop treat an owned role.
 */
#include <cstring>
#include <functional>

#include "ManagerFixture.h"

namespace {

using kemvo::testing::FakeManager;
using kemvo::testing::VethPair;

// The table's join cases need an interface that really carries this address, so ChangeTable gives
// it to one end of its veth pair.
const char* const LOCAL_IF = "10.78.0.1";

// Reads the settings back from storage and compares them field by field with the live ones. A
// field added to AppConfig is covered only once it has a line here.
void ExpectSaved(const AppConfig& live) {
  const AppConfig stored = LoadSettings();
  EXPECT_EQ(stored.SampleRate, live.SampleRate);
  EXPECT_EQ(stored.BufferSize, live.BufferSize);
  EXPECT_EQ(stored.InputChannels, live.InputChannels);
  EXPECT_EQ(stored.OutputChannels, live.OutputChannels);
  EXPECT_EQ(stored.RemoteBufferSize, live.RemoteBufferSize);
  EXPECT_EQ(stored.NetBufferMode, live.NetBufferMode);
  EXPECT_EQ(stored.TxEnable, live.TxEnable);
  EXPECT_EQ(stored.DarkMode, live.DarkMode);
  EXPECT_EQ(stored.RunOnStartup, live.RunOnStartup);
  EXPECT_STREQ(stored.InterfaceIP, live.InterfaceIP);
  EXPECT_STREQ(stored.McastBase, live.McastBase);
  EXPECT_STREQ(stored.Owner, live.Owner);
  EXPECT_STREQ(stored.NetRole, live.NetRole);
}

class UpdateConfigEffects : public ManagerFixture {};

TEST_F(UpdateConfigEffects, ChangeTable) {
  // Must outlive the whole loop, since the cases that expect groups join them on this interface.
  VethPair veth("kvagent1", LOCAL_IF, "kvpeer1", "10.78.0.2");
  ASSERT_TRUE(veth.Ok());
  const auto owned = [](AppConfig& cfg) {
    SetTextField(cfg.NetRole, "owned");
    SetTextField(cfg.Owner, "10.9.9.9");
    SetTextField(cfg.McastBase, "239.69.1.0");
  };
  // One row of the table: before builds the starting state and its effects are discarded, change
  // is the single update under test, and the remaining fields are what that update must cause.
  struct Case {
    const char* name;
    std::function<void(AppConfig&)> before;
    std::function<void(AppConfig&)> change;
    bool deletion, restart, signal;
    std::string bufferAdjust;  // "" when none is sent
    // Input stream states after the change: 8 with the default input channels, 2 with 16 channels,
    // 0 when nothing is joined.
    int groups;
  };
  // The flags stand in the order deletion, restart, signal. Several rows differ from a neighbour
  // in one respect: the network buffer sends the clients a line but no driver signal, while the
  // buffer size does the reverse.
  const Case cases[] = {
      {"nothing changes", {}, [](AppConfig&) {}, false, false, false, "", 0},
      {"dark mode", {}, [](AppConfig& c) { c.DarkMode = false; }, false, false, false, "", 0},
      {"owner alone", {}, [](AppConfig& c) { SetTextField(c.Owner, "10.9.9.9"); }, false, false, true, "", 0},
      {"transmission off with a base", [](AppConfig& c) { SetTextField(c.McastBase, "239.69.1.0"); },
       [](AppConfig& c) { c.TxEnable = false; }, true, false, true, "", 0},
      {"transmission on", [](AppConfig& c) { c.TxEnable = false; }, [](AppConfig& c) { c.TxEnable = true; },
       false, false, true, "", 0},
      {"buffer size", {}, [](AppConfig& c) { c.BufferSize = 256; }, false, false, true, "", 0},
      {"network buffer",
       {},
       [](AppConfig& c) { c.RemoteBufferSize = 600; },
       false,
       false,
       false,
       R"({"bufferAdjust":{"bufferSize":600,"tol":450}})",
       0},
      {"interface with a base", [](AppConfig& c) { SetTextField(c.McastBase, "239.69.1.0"); },
       [](AppConfig& c) { SetTextField(c.InterfaceIP, LOCAL_IF); }, true, true, true, "", 0},
      {"owned with a base joins", [](AppConfig& c) { SetTextField(c.InterfaceIP, LOCAL_IF); }, owned, false,
       false, true, "", 8},
      {"owned with base 0.0.0.0 tries to join", [](AppConfig& c) { SetTextField(c.InterfaceIP, LOCAL_IF); },
       [](AppConfig& c) {
         // The role changes, so the driver is signalled, but with this base no input stream state
         // may appear.
         SetTextField(c.NetRole, "owned");
         SetTextField(c.McastBase, "0.0.0.0");
       },
       false, false, true, "", 0},
      {"owned to free leaves",
       [&](AppConfig& c) {
         // The interface is set before the role, so the groups are joined on the veth address and
         // the change has something to leave.
         SetTextField(c.InterfaceIP, LOCAL_IF);
         owned(c);
       },
       [](AppConfig& c) {
         // Role, owner and base are cleared in one update, which must give one deletion rather
         // than one per field.
         SetTextField(c.NetRole, "free");
         SetTextField(c.Owner, "");
         SetTextField(c.McastBase, "");
       },
       true, false, true, "", 0},
      {"fewer input channels while owned",
       [&](AppConfig& c) {
         // Starts from the full 8 groups, so the expected 2 shows that the surplus ones are left.
         // Unlike a change of output channels, this one deletes no announcement.
         SetTextField(c.InterfaceIP, LOCAL_IF);
         owned(c);
       },
       [](AppConfig& c) { c.InputChannels = 16; }, false, false, true, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Defaults are stored before the manager is built, so nothing from the previous case carries
    // over.
    SaveSettings(AppConfig{});
    manager = std::make_unique<NetworkManager>(options);
    manager->Start();
    // An empty std::function throws when called, so rows without setup are skipped.
    if (c.before) SetConfig(c.before);
    // Connects only after the setup, so the status lines which that update sends are not among
    // those counted below.
    auto client = ConnectGreeted("127.0.0.3");
    ASSERT_TRUE(client);
    // From here to the change, everything the setup caused is thrown away. Rows that set the
    // interface in before would otherwise count that listener restart as their own.
    TakeDriverSignal();
    TakeDeletions();
    listenerRestarts = 0;

    SetConfig(c.change);
    const AppConfig live = manager->GetConfig();
    EXPECT_EQ(TakeDeletions().size(), c.deletion ? 1u : 0u);
    EXPECT_EQ(listenerRestarts.load(), c.restart ? 1 : 0);
    EXPECT_EQ(TakeDriverSignal(), c.signal);
    // The order matters: the buffer line comes before the status line. The status line is expected
    // in every case, even when nothing changes.
    std::vector<std::string> expectedLines;
    if (!c.bufferAdjust.empty()) expectedLines.push_back(c.bufferAdjust);
    expectedLines.push_back(StatusLine(live));
    EXPECT_EQ(Drain(*client), expectedLines);
    EXPECT_EQ(static_cast<int>(manager->GetInputStreamStates().size()), c.groups);
    ExpectSaved(live);
    client.reset();
    // The next assignment to manager builds the new object before it destroys the old one, so the
    // old one must have stopped by then.
    manager->Stop();
  }
}

TEST_F(UpdateConfigEffects, DeletionGetsTheOldConfigurationAndItsInterface) {
  SetConfig([](AppConfig& c) {
    SetTextField(c.McastBase, "239.69.1.0");
    SetTextField(c.InterfaceIP, "10.1.1.1");
  });
  TakeDeletions();
  // Changes the rate from 48000 to 96000; the deletion must still describe the stream as it was
  // announced, at 48000.
  SetConfig([](AppConfig& c) { c.SampleRate = 96000; });
  const auto deletions = TakeDeletions();
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(deletions[0].oldConfig.SampleRate, 48000);
  EXPECT_EQ(deletions[0].interfaceIp, "10.1.1.1");

  // No interface chosen and no route: the probe falls back to the loopback address.
  SetConfig([](AppConfig& c) { SetTextField(c.InterfaceIP, "0.0.0.0"); });
  // Changing the interface while a base is set causes a deletion of its own, which would spoil the
  // count of one below.
  TakeDeletions();
  SetConfig([](AppConfig& c) { c.OutputChannels = 8; });
  const auto fallback = TakeDeletions();
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].interfaceIp, "127.0.0.1");
}

TEST_F(UpdateConfigEffects, RefusedChangeTouchesNothing) {
  manager->Start();
  auto client = ConnectGreeted("127.0.0.3");
  ASSERT_TRUE(client);
  SaveSettings(AppConfig{});
  TakeDriverSignal();
  // Both fields are edited before the callback returns false, so the edits must be dropped as a
  // whole.
  manager->UpdateConfig([](AppConfig& cfg) {
    cfg.SampleRate = 96000;
    SetTextField(cfg.Owner, "10.0.0.1");
    return false;
  });
  EXPECT_EQ(manager->GetConfig().SampleRate, 48000);
  EXPECT_STREQ(manager->GetConfig().Owner, "");
  EXPECT_FALSE(TakeDriverSignal());
  // Not even a status line is sent, whereas an accepted update that changes nothing does send one.
  EXPECT_TRUE(Drain(*client).empty());
  EXPECT_TRUE(TakeDeletions().empty());

  // A callback that throws leaves the configuration as it was and reaches the caller.
  EXPECT_THROW(manager->UpdateConfig([](AppConfig& cfg) -> bool {
    // The edit comes before the throw, so a half-made change would show in the rate checked below.
    cfg.SampleRate = 96000;
    throw std::runtime_error("edit failed");
  }),
               std::runtime_error);
  EXPECT_EQ(manager->GetConfig().SampleRate, 48000);
  manager->UpdateConfig([](AppConfig&) { return true; });  // the locks were released
}

TEST_F(UpdateConfigEffects, StopFreesAnOwnedRoleWithoutSignal) {
  SetConfig([](AppConfig& c) {
    SetTextField(c.NetRole, "owned");
    SetTextField(c.Owner, "10.9.9.9");
    SetTextField(c.ManagerName, "Desk");
    SetTextField(c.McastBase, "239.69.1.0");
  });
  manager->Start();
  // Discards the signals of the setup, so the check after Stop sees only what Stop does.
  TakeDriverSignal();
  manager->Stop();
  EXPECT_FALSE(TakeDriverSignal());
  const AppConfig stored = LoadSettings();
  EXPECT_STREQ(stored.NetRole, "free");
  EXPECT_STREQ(stored.Owner, "");
  EXPECT_STREQ(stored.McastBase, "");
  EXPECT_STREQ(manager->GetConfig().ManagerName, "");
  manager->Stop();  // a second Stop does nothing
}

TEST_F(UpdateConfigEffects, StopClosingTheOwnersConnectionReleasesThroughAnUpdate) {
  manager->Start();
  auto owner = ConnectGreeted("127.0.0.2");
  ASSERT_TRUE(owner);
  owner->SendLine(R"({"role":{"network_role":"owned","multicast_address_base":"239.69.1.0"}})");
  // Waiting for the reply makes sure the claim has been handled before its signal is discarded;
  // otherwise that signal could pass for the one expected from Stop.
  ASSERT_TRUE(owner->ReadLineStartingWith(R"({"role")"));
  TakeDriverSignal();
  manager->Stop();
  EXPECT_TRUE(TakeDriverSignal()) << "the connection's end released the role through UpdateConfig";
  EXPECT_STREQ(LoadSettings().NetRole, "free");
}

TEST_F(UpdateConfigEffects, StartRestoresTheGroupsOfAnOwnedRole) {
  // Uses names and addresses of its own, apart from the pair in ChangeTable.
  VethPair veth("kvagent2", "10.79.0.1", "kvpeer2", "10.79.0.2");
  ASSERT_TRUE(veth.Ok());
  AppConfig stored;
  SetTextField(stored.NetRole, "owned");
  SetTextField(stored.Owner, "10.9.9.9");
  SetTextField(stored.McastBase, "239.69.1.0");
  SetTextField(stored.InterfaceIP, "10.79.0.1");
  stored.InputChannels = 16;
  SaveSettings(stored);
  manager = std::make_unique<NetworkManager>(options);
  manager->Start();
  // The 16 stored input channels give 2 groups, without any update after Start.
  EXPECT_EQ(manager->GetInputStreamStates().size(), 2u);
  manager->Stop();

  SetTextField(stored.McastBase, "0.0.0.0");
  // Stop has freed the role in the stored settings, so the whole owned configuration is saved
  // again, not just the new base.
  SaveSettings(stored);
  manager = std::make_unique<NetworkManager>(options);
  manager->Start();
  EXPECT_EQ(manager->GetActiveMcastBase(), "") << "Start restores no base 0.0.0.0";
}

TEST_F(UpdateConfigEffects, ClaimWhileStartRestoresTheGroupsKeepsItsBase) {
  AppConfig stored;
  SetTextField(stored.NetRole, "owned");
  // The same address that the owner connects from in the callback below.
  SetTextField(stored.Owner, "127.0.0.2");
  SetTextField(stored.McastBase, "239.69.1.0");
  SaveSettings(stored);
  std::unique_ptr<FakeManager> owner;
  // The owner reconnects and claims with a new base once the server runs, before
  // Start has restored the stored one.
  options.serversStarted = [&] {
    owner = ConnectGreeted("127.0.0.2");
    ASSERT_TRUE(owner);
    owner->SendLine(R"({"role":{"network_role":"owned","multicast_address_base":"239.69.2.0"}})");
    // Holds Start inside the callback until the claim is answered, which fixes the order: claim
    // first, restore second.
    ASSERT_TRUE(owner->ReadLineStartingWith(R"({"role")"));
  };
  manager = std::make_unique<NetworkManager>(options);
  manager->Start();
  // A failed ASSERT inside the callback returns only from the callback, so the test checks the
  // connection again here.
  ASSERT_TRUE(owner);
  EXPECT_STREQ(manager->GetConfig().McastBase, "239.69.2.0");
  EXPECT_EQ(manager->GetActiveMcastBase(), "239.69.2.0") << "the groups and announcements follow the claim";
}

}  // namespace
