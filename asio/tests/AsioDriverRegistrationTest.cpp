// Registration against the settings store of the test root (Linux) or the
// Wine prefix's registry (Windows), with a class id and driver name of the
// test's own so that nothing real is touched.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "AsioDriverRegistration.h"
#include "ScopedTestRoot.h"
#include "platform/Process.h"
#include "platform/SettingsStore.h"

namespace {

using platform::SettingsRoot;

// Registers the driver under a class id and name of the test's own, then reads the settings store
// back to see what registration wrote, kept or removed. The fixture builds the identity and a
// module path, and the tests look at two places: the class key under ClassesRoot and the driver
// key under LocalMachine. Unregistering also runs in the fixture's destructor, so a test that
// stops early at an ASSERT still has its keys removed.
class AsioDriverRegistrationTest : public ::testing::Test {
 protected:
  AsioDriverRegistrationTest() {
    // The process id in the first field keeps test processes that run at the same time from
    // sharing a class key.
    identity.clsid = {
        platform::CurrentProcessId(), 0x4B45, 0x4D56, {0x85, 0x4F, 0, 0xA0, 0xC9, 0x9F, 0x5D, 0x19}};
    identity.fileName = DRIVER_FILE_NAME;
    identity.registryName = root.UniqueName("KemvoASIO Test");
    identity.description = "KemvoASIO Driver";
    identity.threadingModel = "Apartment";
    // The path has to end in the identity's file name, because registration refuses a module with
    // another name.
    modulePath = "/opt/kemvo/bin/" + std::string(DRIVER_FILE_NAME);
  }
  ~AsioDriverRegistrationTest() override { UnregisterAsioDriver(modulePath, identity); }

  std::string ClassKey() const { return "CLSID\\" + ClassIdText(identity.clsid); }
  std::string DriverKey() const { return std::string(ASIO_DRIVERS_KEY) + "\\" + identity.registryName; }

  // A missing key and a missing value both come back as nullopt, so a caller that must tell them
  // apart has to open the key itself.
  static std::optional<std::string> Text(SettingsRoot root, const std::string& path, const char* name) {
    const auto key = platform::SettingsKey::Open(root, path, platform::SettingsAccess::Read);
    if (!key) return std::nullopt;
    char text[512] = {};
    // One byte is held back from the query, so the zeroed last byte ends the text even if the
    // stored value fills the other 511.
    std::uint32_t size = sizeof text - 1;
    if (key->Query(name, nullptr, text, &size) != platform::SettingsStatus::Ok) return std::nullopt;
    return std::string(text);
  }

  static std::string StoredPath(std::string path) {
#ifdef _WIN32
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
    return path;
  }

  // Declared first and so destroyed last: the constructor takes a unique name from it, and the
  // destructor's unregistering still runs inside the test root.
  platform::testing::ScopedTestRoot root;
  AsioDriverIdentity identity;
  std::string modulePath;
};

TEST_F(AsioDriverRegistrationTest, WritesBothKeysAndRemovesThem) {
  ASSERT_EQ(RegisterAsioDriver(modulePath, identity), RegistrationResult::Ok);
  EXPECT_EQ(Text(SettingsRoot::ClassesRoot, ClassKey(), ""), "KemvoASIO Driver");
  EXPECT_EQ(Text(SettingsRoot::ClassesRoot, ClassKey() + "\\InprocServer32", ""), StoredPath(modulePath));
  EXPECT_EQ(Text(SettingsRoot::ClassesRoot, ClassKey() + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(Text(SettingsRoot::LocalMachine, DriverKey(), "CLSID"), ClassIdText(identity.clsid));
  EXPECT_EQ(Text(SettingsRoot::LocalMachine, DriverKey(), "Description"), "KemvoASIO Driver");
  // The machine may have other drivers installed, so the list is searched for this class id and
  // not compared as a whole.
  bool listed = false;
  for (const InstalledAsioDriver& driver : InstalledAsioDrivers()) {
    listed = listed || driver.clsid == ClassIdText(identity.clsid);
  }
  EXPECT_TRUE(listed);

  ASSERT_EQ(UnregisterAsioDriver(modulePath, identity), RegistrationResult::Ok);
  EXPECT_FALSE(
      platform::SettingsKey::Open(SettingsRoot::ClassesRoot, ClassKey(), platform::SettingsAccess::Read));
  EXPECT_FALSE(
      platform::SettingsKey::Open(SettingsRoot::LocalMachine, DriverKey(), platform::SettingsAccess::Read));
  EXPECT_EQ(UnregisterAsioDriver(modulePath, identity), RegistrationResult::Ok) << "nothing to remove";
}

TEST_F(AsioDriverRegistrationTest, SecondRegistrationKeepsTheClassKeyAndRewritesTheDriverKey) {
  ASSERT_EQ(RegisterAsioDriver(modulePath, identity), RegistrationResult::Ok);
  const auto classKey =
      platform::SettingsKey::Open(SettingsRoot::ClassesRoot, ClassKey(), platform::SettingsAccess::ReadWrite);
  ASSERT_TRUE(classKey);
  // Registration does not write a value called Marker, so it survives exactly when the key is left
  // in place and vanishes when the key is deleted and made anew.
  classKey->SetString("Marker", "kept");
  platform::SettingsKey::Open(SettingsRoot::LocalMachine, DriverKey(), platform::SettingsAccess::ReadWrite)
      ->SetString("Marker", "dropped");
  ASSERT_EQ(RegisterAsioDriver(modulePath, identity), RegistrationResult::Ok);
  EXPECT_EQ(Text(SettingsRoot::ClassesRoot, ClassKey(), "Marker"), "kept");
  EXPECT_EQ(Text(SettingsRoot::LocalMachine, DriverKey(), "Marker"), std::nullopt);

  // The file name is unchanged, so the name check passes and the different folder alone makes this
  // another module.
  const std::string moved = "/srv/other/" + std::string(DRIVER_FILE_NAME);
  ASSERT_EQ(RegisterAsioDriver(moved, identity), RegistrationResult::Ok);
  EXPECT_EQ(Text(SettingsRoot::ClassesRoot, ClassKey(), "Marker"), std::nullopt)
      << "another module: written anew";
  EXPECT_EQ(Text(SettingsRoot::ClassesRoot, ClassKey() + "\\InprocServer32", ""), StoredPath(moved));
}

TEST_F(AsioDriverRegistrationTest, AnotherFileNameWritesNothing) {
  EXPECT_EQ(RegisterAsioDriver("/opt/kemvo/bin/Renamed.dll", identity), RegistrationResult::WrongFileName);
  EXPECT_EQ(RegisterAsioDriver(std::nullopt, identity), RegistrationResult::NoModulePath);
  // Checked after both refusals, so a key written by either call would show here.
  EXPECT_FALSE(
      platform::SettingsKey::Open(SettingsRoot::ClassesRoot, ClassKey(), platform::SettingsAccess::Read));
  EXPECT_FALSE(
      platform::SettingsKey::Open(SettingsRoot::LocalMachine, DriverKey(), platform::SettingsAccess::Read));
}

#ifndef _WIN32
// A store that refuses the driver key (its parent is a file, which no user,
// root included, can create a key under): the class key was written, the
// driver key was not, and registration says so.
TEST_F(AsioDriverRegistrationTest, RefusedWriteFailsTheRegistration) {
  // Creates the parent key first, so that its folder exists and the entry for the ASIO key inside
  // it can be replaced.
  ASSERT_TRUE(platform::SettingsKey::Create(SettingsRoot::LocalMachine, "SOFTWARE"));
  const char* rootFolder = std::getenv("KEMVO_ROOT");
  ASSERT_NE(rootFolder, nullptr);
  const std::filesystem::path software = std::filesystem::path(rootFolder) / "settings/machine/k.software";
  // Guards the folder layout assumed above: if the store named its folders differently, the test
  // would stop here and not go on to block the wrong path.
  ASSERT_TRUE(std::filesystem::is_directory(software));
  std::filesystem::remove_all(software / "k.asio");
  // The temporary stream is closed at the end of this statement, so the file is in place before
  // registration runs.
  std::ofstream(software / "k.asio") << "not a key";
  EXPECT_EQ(RegisterAsioDriver(modulePath, identity), RegistrationResult::WriteFailed);
  // Clears the obstacle before the fixture's destructor unregisters, which also takes away the
  // class key written above.
  std::filesystem::remove(software / "k.asio");
}
#endif

}  // namespace
