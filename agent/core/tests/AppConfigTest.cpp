/*
 * Checks how the agent's configuration is loaded from and saved to the settings store, how the Run
 * value follows RunOnStartup, and how a change is signalled to another process. Load tests plant
 * raw values through a SettingsKey, call LoadSettings and look at the fields; save tests go the
 * other way and compare the stored bytes. The fixture supplies the key, the raw reads and a test
 * root that lives as long as one test. Where a second process is needed, the tests run the
 * config_event_peer program and judge it by its exit code.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "AppConfig.h"
#include "ChildProcess.h"
#include "ScopedTestRoot.h"
#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "platform/SyncObjects.h"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

// POSIX leaves the declaration of environ to the program; posix_spawn needs it below.
extern char** environ;

#include "platform/StandInPaths.h"
#endif

namespace {

using platform::SettingsAccess;
using platform::SettingsKey;
using platform::SettingsRoot;
using platform::SettingsStatus;
using platform::ValueType;
using Bytes = std::vector<unsigned char>;

class AppConfigTest : public ::testing::Test {
 protected:
  // Also serves for a key that exists already: the save test calls it after SaveSettings and still
  // finds the stored values.
  static SettingsKey Key() {
    auto key = SettingsKey::Create(SettingsRoot::CurrentUser, SETTINGS_KEY_PATH);
    EXPECT_TRUE(key);
    return std::move(*key);
  }

  // Returns the stored bytes without interpreting them and the type through the last parameter. A
  // failed query gives empty bytes, which is how the tests recognise a missing value.
  static Bytes Raw(const SettingsKey& key, const char* name, ValueType& type) {
    Bytes data(512);
    // Goes in as the room in the buffer and comes back as the stored length, to which the buffer
    // is then cut.
    auto size = static_cast<std::uint32_t>(data.size());
    if (key.Query(name, &type, data.data(), &size) != SettingsStatus::Ok) return {};
    data.resize(size);
    return data;
  }

  // Gives nothing when the key or the value is missing or the type is not a string.
  static std::optional<std::string> RunValue() {
    auto run = SettingsKey::Open(SettingsRoot::CurrentUser, RUN_KEY_PATH, SettingsAccess::Read);
    if (!run) return std::nullopt;
    ValueType type = ValueType::None;
    const Bytes data = Raw(*run, RUN_VALUE_NAME, type);
    if (data.empty() || type != ValueType::String) return std::nullopt;
    // The terminating zero stays in the result, so an expected text must carry one too.
    return std::string(data.begin(), data.end());
  }

  platform::testing::ScopedTestRoot root_;
};

// Shared by a fresh AppConfig, a load without a key and a load after saving the defaults, so that
// these three cannot drift apart.
void ExpectDefaults(const AppConfig& cfg) {
  EXPECT_EQ(cfg.SampleRate, 48000);
  EXPECT_EQ(cfg.BufferSize, 144);
  EXPECT_EQ(cfg.InputChannels, 64);
  EXPECT_EQ(cfg.OutputChannels, 64);
  EXPECT_EQ(cfg.RemoteBufferSize, 48);
  EXPECT_EQ(cfg.NetBufferMode, 0);
  EXPECT_TRUE(cfg.TxEnable);
  EXPECT_TRUE(cfg.DarkMode);
  EXPECT_TRUE(cfg.RunOnStartup);
  EXPECT_STREQ(cfg.InterfaceIP, "0.0.0.0");
  EXPECT_STREQ(cfg.McastBase, "");
  EXPECT_STREQ(cfg.Owner, "");
  EXPECT_STREQ(cfg.ManagerName, "");
  EXPECT_STREQ(cfg.NetRole, "free");
}

TEST_F(AppConfigTest, DefaultsZeroFillTheTextFields) {
  const AppConfig cfg;
  ExpectDefaults(cfg);
  // Starts at the terminating zero (index 7) and runs to the end of the array, so leftover bytes
  // behind the text fail as well.
  for (std::size_t i = std::strlen("0.0.0.0"); i < sizeof cfg.InterfaceIP; ++i)
    EXPECT_EQ(cfg.InterfaceIP[i], 0);
  for (std::size_t i = std::strlen("free"); i < sizeof cfg.NetRole; ++i) EXPECT_EQ(cfg.NetRole[i], 0);
}

TEST_F(AppConfigTest, NoKeyGivesDefaultsAndTheFirstSaveWritesThirteenValues) {
  ExpectDefaults(LoadSettings());
  SaveSettings(LoadSettings());
  const auto key = SettingsKey::Open(SettingsRoot::CurrentUser, SETTINGS_KEY_PATH, SettingsAccess::Read);
  ASSERT_TRUE(key);
  // ExpectDefaults looks at 14 fields; ManagerName is the one that is not stored, which leaves 13.
  EXPECT_EQ(key->ValueCount(), 13u);
  ExpectDefaults(LoadSettings());
}

// What the save leaves in the key, value by value: name, type and exact bytes.
TEST_F(AppConfigTest, SaveWritesEachValueWithItsTypeAndSize) {
  AppConfig cfg;
  // Most values differ from the defaults, and the two channel counts differ from each other, so a
  // skipped or swapped field shows up.
  cfg.SampleRate = 96000;
  cfg.BufferSize = 256;
  cfg.InputChannels = 16;
  cfg.OutputChannels = 24;
  cfg.RemoteBufferSize = 96;
  cfg.NetBufferMode = 1;
  cfg.TxEnable = false;
  cfg.DarkMode = true;
  cfg.RunOnStartup = false;
  SetTextField(cfg.InterfaceIP, "192.168.1.20");
  SetTextField(cfg.McastBase, "");
  SetTextField(cfg.Owner, "10.0.0.9");
  SetTextField(cfg.ManagerName, "Studio A");
  SetTextField(cfg.NetRole, "owned");
  SaveSettings(cfg);

  // Least significant byte first: 96000 is 0x00017700 and becomes 00 77 01 00.
  auto dword = [](std::uint32_t v) {
    return Bytes{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                 static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  };
  // The terminating zero counts as stored data, so the empty McastBase is expected as one zero
  // byte and not as an absent value.
  auto text = [](const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
  };
  const std::vector<std::tuple<const char*, ValueType, Bytes>> expected = {
      {"SampleRate", ValueType::Dword, dword(96000)},
      {"BufferSize", ValueType::Dword, dword(256)},
      {"RemoteBufferSize", ValueType::Dword, dword(96)},
      {"InputChannels", ValueType::Dword, dword(16)},
      {"OutputChannels", ValueType::Dword, dword(24)},
      {"TxEnable", ValueType::Dword, dword(0)},
      {"DarkMode", ValueType::Dword, dword(1)},
      {"RunOnStartup", ValueType::Dword, dword(0)},
      {"InterfaceIP", ValueType::String, text("192.168.1.20")},
      {"McastBase", ValueType::String, text("")},
      {"Owner", ValueType::String, text("10.0.0.9")},
      {"NetRole", ValueType::String, text("owned")},
      {"NetBufferMode", ValueType::Dword, dword(1)},
  };
  const SettingsKey key = Key();
  // Together with the loop below this proves that the key holds the listed values and nothing
  // else.
  EXPECT_EQ(key.ValueCount(), expected.size());
  for (const auto& [name, type, bytes] : expected) {
    ValueType stored = ValueType::None;
    EXPECT_EQ(Raw(key, name, stored), bytes) << name;
    EXPECT_EQ(stored, type) << name;
  }
  // The name was set to "Studio A" above, yet it must neither reach the key nor come back from the
  // load.
  ValueType ignored = ValueType::None;
  EXPECT_TRUE(Raw(key, "ManagerName", ignored).empty());

  const AppConfig loaded = LoadSettings();
  EXPECT_EQ(loaded.SampleRate, 96000);
  EXPECT_FALSE(loaded.TxEnable);
  EXPECT_STREQ(loaded.InterfaceIP, "192.168.1.20");
  EXPECT_STREQ(loaded.NetRole, "owned");
  EXPECT_STREQ(loaded.ManagerName, "");
}

// Holds raw bytes rather than a number or text, so that wrong sizes, wrong types and missing
// terminators can be planted.
struct StoredValue {
  const char* name;
  ValueType type;
  Bytes data;
};

// One row of the load table. The check is a plain function pointer, so its lambda cannot capture
// and has to spell out the values it expects.
struct LoadCase {
  const char* what;
  StoredValue stored;
  void (*check)(const AppConfig&);
};

// Without the zero, the result is a text whose writer left out the terminator, which the store
// accepts like other bytes.
Bytes TextBytes(const std::string& text, bool withNul = true) {
  Bytes b(text.begin(), text.end());
  if (withNul) b.push_back(0);
  return b;
}

TEST_F(AppConfigTest, LoadTakesOnlyWholeValuesOfTheRightType) {
  // Fills a 64-byte field exactly, with no room for the terminator.
  const std::string sixtyFour = std::string(40, 'a') + std::string(24, 'b');
  // The case below stores 64 of these bytes: 62 x and two bytes of the character. A plain cut at
  // 63 would keep a lone 0xE2, so 62 x are expected.
  const std::string euroAt62 = std::string(62, 'x') + "\xE2\x82\xAC";  // 65 bytes, the € straddles byte 63
  // The odd-sized numbers are chosen to be telling. The first four of the 8 bytes read 96000 and
  // the 2 bytes read 44100, so a loader that took part of a value, or padded it, would not show
  // the default 48000.
  const LoadCase cases[] = {
      {"TxEnable 2 reads true",
       {"TxEnable", ValueType::Dword, {2, 0, 0, 0}},
       [](const AppConfig& c) { EXPECT_TRUE(c.TxEnable); }},
      {"TxEnable 0 reads false",
       {"TxEnable", ValueType::Dword, {0, 0, 0, 0}},
       [](const AppConfig& c) { EXPECT_FALSE(c.TxEnable); }},
      {"numbers are taken unchanged",
       {"BufferSize", ValueType::Dword, {0xFF, 0xFF, 0xFF, 0xFF}},
       [](const AppConfig& c) { EXPECT_EQ(c.BufferSize, -1); }},
      {"an 8-byte number keeps the default",
       {"SampleRate", ValueType::Dword, {0, 0x77, 1, 0, 0, 0, 0, 0}},
       [](const AppConfig& c) { EXPECT_EQ(c.SampleRate, 48000); }},
      {"a 2-byte number keeps the default",
       {"SampleRate", ValueType::Dword, {0x44, 0xAC}},
       [](const AppConfig& c) { EXPECT_EQ(c.SampleRate, 48000); }},
      {"an oversize text keeps the default",
       {"McastBase", ValueType::String, TextBytes(std::string(100, '9'))},
       [](const AppConfig& c) { EXPECT_STREQ(c.McastBase, ""); }},
      {"64 bytes without NUL give the first 63",
       {"InterfaceIP", ValueType::String, TextBytes(sixtyFour, false)},
       [](const AppConfig& c) {
         // The last b gives way to the terminating zero, which leaves 23 of the 24.
         EXPECT_EQ(std::string(c.InterfaceIP), std::string(40, 'a') + std::string(23, 'b'));
       }},
      {"a cut never splits a character",
       {"Owner", ValueType::String, TextBytes(euroAt62.substr(0, 64), false)},
       [](const AppConfig& c) { EXPECT_EQ(std::string(c.Owner), std::string(62, 'x')); }},
      {"32 bytes of NetRole without NUL give 31",
       {"NetRole", ValueType::String, TextBytes(std::string(32, 'r'), false)},
       [](const AppConfig& c) { EXPECT_EQ(std::string(c.NetRole), std::string(31, 'r')); }},
      {"an empty InterfaceIP stays empty",
       {"InterfaceIP", ValueType::String, TextBytes("")},
       [](const AppConfig& c) { EXPECT_STREQ(c.InterfaceIP, ""); }},
      {"a number stored as text is ignored",
       {"SampleRate", ValueType::String, TextBytes("961")},
       [](const AppConfig& c) { EXPECT_EQ(c.SampleRate, 48000); }},
      {"a text stored as a number is ignored",
       {"InterfaceIP", ValueType::Dword, {10, 0, 0, 1}},
       [](const AppConfig& c) { EXPECT_STREQ(c.InterfaceIP, "0.0.0.0"); }},
      {"a text stored as binary is ignored",
       {"Owner", ValueType::Binary, TextBytes("10.1.1.1")},
       [](const AppConfig& c) { EXPECT_STREQ(c.Owner, ""); }},
      {"a boolean stored as binary is ignored",
       {"DarkMode", ValueType::Binary, {0, 0, 0, 0}},
       [](const AppConfig& c) { EXPECT_TRUE(c.DarkMode); }},
      {"a text that is not UTF-8 is ignored",
       {"Owner", ValueType::String, TextBytes("10.0.0.\xFF")},
       [](const AppConfig& c) { EXPECT_STREQ(c.Owner, ""); }},
      {"UTF-8 text is taken",
       {"Owner", ValueType::String, TextBytes("Studio \xC3\xA9")},
       [](const AppConfig& c) { EXPECT_STREQ(c.Owner, "Studio \xC3\xA9"); }},
      {"ManagerName is never read",
       {"ManagerName", ValueType::String, TextBytes("Studio")},
       [](const AppConfig& c) { EXPECT_STREQ(c.ManagerName, ""); }},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since the checks run inside lambdas.
    SCOPED_TRACE(c.what);
    // Removes the previous case's values, so that fields not planted here are back at their
    // defaults.
    platform::DeleteSettingsTree(SettingsRoot::CurrentUser, SETTINGS_KEY_PATH);
    const SettingsKey key = Key();
    ASSERT_EQ(key.Set(c.stored.name, c.stored.type, c.stored.data.data(),
                      static_cast<std::uint32_t>(c.stored.data.size())),
              SettingsStatus::Ok);
    // A neighbour read after the odd value still arrives: each query gets its own size.
    ASSERT_EQ(key.SetDword("OutputChannels", 8), SettingsStatus::Ok);
    const AppConfig cfg = LoadSettings();
    c.check(cfg);
    // The default is 64, so an 8 can only have come from the key.
    EXPECT_EQ(cfg.OutputChannels, 8);
  }
}

// The bool remembers only that the number was not zero, so the 2 is lost on loading and a 1 is
// written.
TEST_F(AppConfigTest, TxEnableTwoIsSavedBackAsOne) {
  ASSERT_EQ(Key().SetDword("TxEnable", 2), SettingsStatus::Ok);
  SaveSettings(LoadSettings());
  ValueType type = ValueType::None;
  EXPECT_EQ(Raw(Key(), "TxEnable", type), (Bytes{1, 0, 0, 0}));
}

TEST_F(AppConfigTest, RunValueFollowsRunOnStartup) {
  // SaveSettings runs inside the test program, so that program's own path is the one to expect.
  const auto path = platform::ExecutablePath();
  ASSERT_TRUE(path);
  AppConfig cfg;
  cfg.RunOnStartup = true;
  SaveSettings(cfg);
  // The path is stored in quotes. The zero is added as a counted string, because one inside a
  // literal would end the text and be dropped.
  const std::string expected = "\"" + *path + "\"" + std::string(1, '\0');
  EXPECT_EQ(RunValue(), expected);

  cfg.RunOnStartup = false;
  SaveSettings(cfg);
  EXPECT_EQ(RunValue(), std::nullopt);
  SaveSettings(cfg);  // deleting a value that is gone is no error
  EXPECT_EQ(RunValue(), std::nullopt);
}

#ifndef _WIN32
// An agent whose file was replaced or removed (an update while it runs) has no
// path of its own to store: the Run value stays as it was, and the log says why.
TEST_F(AppConfigTest, RunValueStaysWhenTheAgentsFileIsGone) {
  // KEMVO_ROOT must be set by now, as a std::string cannot be built from a null pointer.
  const std::string folder = std::getenv("KEMVO_ROOT");
  const std::string agent = folder + "/agent";
  const std::string log = folder + "/agent.log";
  {
    // The child runs from a copy, so losing that file leaves the built program in place for the
    // other test that starts it.
    std::ifstream in(platform::testing::ProgramBesideTest("config_event_peer"), std::ios::binary);
    // The temporary stream closes at the end of the statement. A file still open for writing could
    // not be executed.
    std::ofstream(agent, std::ios::binary) << in.rdbuf();
  }
  // A file made by ofstream has no execute permission.
  ASSERT_EQ(::chmod(agent.c_str(), 0700), 0);
  auto run = SettingsKey::Open(SettingsRoot::CurrentUser, RUN_KEY_PATH, SettingsAccess::ReadWrite);
  ASSERT_TRUE(run);
  // A recognisable path that is not the child's own, so both a rewrite and a deletion would be
  // noticed.
  ASSERT_EQ(run->SetString(RUN_VALUE_NAME, "\"/opt/kemvo/Kemvo_Agent\""), SettingsStatus::Ok);

  // posix_spawn wants non-const pointers, hence the casts; the strings must outlive the call, and
  // the null ends the list.
  char* const argv[] = {const_cast<char*>(agent.c_str()), const_cast<char*>("save-after-removal"),
                        const_cast<char*>(log.c_str()), nullptr};
  pid_t pid = 0;
  // Passing environ hands KEMVO_ROOT on, so the child finds the same settings. The result is an
  // error number, not -1 with errno.
  ASSERT_EQ(::posix_spawn(&pid, agent.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  // The child has to be finished before its log and the Run value are read.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(RunValue(), std::string("\"/opt/kemvo/Kemvo_Agent\"") + '\0');
  std::ifstream lines(log);
  const std::string text{std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>()};
  // The search text stops at the colon, so the warning may move to another line of its source.
  EXPECT_NE(text.find("[WARN] [AppConfig.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("Run value left unchanged: the agent's executable file was replaced or removed"),
            std::string::npos)
      << text;
}
#endif

TEST_F(AppConfigTest, SignalWithoutAnEventDoesNothing) {
  SignalConfigChanged();
  // Opening does not create, so NO_HANDLE shows that the signal left no event behind.
  EXPECT_EQ(platform::OpenEventToSet(CONFIG_CHANGED_EVENT_NAME), platform::NO_HANDLE) << "no event was made";
}

TEST_F(AppConfigTest, SignalReachesTheEventAnotherProcessCreatedExactlyOnce) {
  using namespace platform;
  // The name is unique to this test root and reaches the child as its argument, so both sides meet
  // at the same event.
  const std::string readyName = root_.UniqueName("Local\\KemvoTestDriverReady");
  // Starts unsignalled, so the wait below cannot succeed before somebody sets it.
  OwnedHandle ready(CreateOrOpenEvent(readyName, EventReset::Auto, false).handle);
  ASSERT_TRUE(ready);
  platform::testing::ChildProcess driver("config_event_peer", {readyName});
  ASSERT_TRUE(driver.started());
  // The child must report ready before the signal: as the test above shows, a signal without an
  // event does nothing and is not kept for later.
  ASSERT_EQ(WaitForObject(ready.Get(), 10000), WaitStatus::Signaled);
  SignalConfigChanged();
  // The child's exit code carries the verdict on what it received.
  EXPECT_EQ(driver.Wait(10000), 0);
}

#ifndef _WIN32
// A settings key that cannot be created leaves the stored values alone, and the
// Run value still follows RunOnStartup.
TEST_F(AppConfigTest, RunValueFollowsEvenWhenTheKeyCannotBeWritten) {
  // Puts a Run value in place first; otherwise its absence at the end would prove nothing.
  SetRunOnStartup(true);
  ASSERT_TRUE(RunValue());
  const std::string software = platform::UserSettingsFolder() + "/k.software";
  // A plain file takes the place where the settings key's folder would go, so the key cannot be
  // created.
  const std::string blocker = software + "/k.tavrel audio";
  // open makes no folders: the one above must exist by now, or the assertion below ends the test.
  const int fd = ::open(blocker.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  AppConfig cfg;
  cfg.RunOnStartup = false;
  SaveSettings(cfg);
  EXPECT_EQ(RunValue(), std::nullopt);
  // Confirms that the key stayed blocked throughout, so the Run value was removed without it.
  EXPECT_FALSE(SettingsKey::Open(SettingsRoot::CurrentUser, SETTINGS_KEY_PATH, SettingsAccess::Read));
}
#endif

}  // namespace
