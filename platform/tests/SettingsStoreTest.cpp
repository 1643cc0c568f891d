/*
 * Exercises the settings store by writing values through SettingsKey objects and reading them back
 * as raw bytes, through the same object or a second one opened on the same path. The tests pin
 * down byte counts, letter case, deletion and refused writes, with the key objects living inside a
 * fixture that holds the test root. Outside Windows, further tests look at the files beneath the
 * store and fork writer processes to check that a value is read whole.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ScopedTestRoot.h"
#include "platform/Process.h"
#include "platform/SettingsStore.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/StandInPaths.h"
#endif

namespace {

using platform::SettingsAccess;
using platform::SettingsKey;
using platform::SettingsRoot;
using platform::SettingsStatus;
using platform::ValueType;

using Bytes = std::vector<unsigned char>;

// Reads a whole value in one call. A status other than Ok comes back as no bytes, just as a value
// of length zero does. The buffer must stay larger than the largest value read through here (4000
// bytes), or the query would report MoreData and the result would be empty.
Bytes ReadValue(const SettingsKey& key, const std::string& name, ValueType& type) {
  Bytes data(8192);
  // In: the room in the buffer. Out: the bytes the value takes, to which the buffer is then cut.
  auto size = static_cast<std::uint32_t>(data.size());
  if (key.Query(name, &type, data.data(), &size) != SettingsStatus::Ok) return {};
  data.resize(size);
  return data;
}

// Each test gets a fresh fixture and so its own root_. Keys held in a test body are destroyed
// before root_ is.
class SettingsStoreTest : public ::testing::Test {
 protected:
  platform::testing::ScopedTestRoot root_;
};

// One value to store; data holds its exact bytes, with the terminating zero of a string written
// out.
struct TypedCase {
  const char* name;
  ValueType type;
  Bytes data;
};

TEST_F(SettingsStoreTest, TypedValuesReadBackWithExactByteCounts) {
  // Rate is 48000 (0xBB80) with its low byte first. An empty string still takes one byte, its
  // terminator, while Nothing takes none at all, so the two must stay distinct.
  const std::vector<TypedCase> cases = {
      {"Rate", ValueType::Dword, {0x80, 0xBB, 0x00, 0x00}},
      {"Address", ValueType::String, {'1', '0', '.', '0', '.', '0', '.', '7', 0}},
      {"Empty", ValueType::String, {0}},
      {"Blob", ValueType::Binary, {0, 1, 0, 0xFF, 0, 0x7F}},
      {"Nothing", ValueType::Binary, {}},
      {"", ValueType::String, {'d', 'e', 'f', 0}},  // the default value
  };
  const auto key = SettingsKey::Create(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test\\Typed");
  ASSERT_TRUE(key);
  for (const auto& c : cases) {
    ASSERT_EQ(key->Set(c.name, c.type, c.data.data(), static_cast<std::uint32_t>(c.data.size())),
              SettingsStatus::Ok)
        << c.name;
  }
  // A second object, opened only for reading, shows that the values are in the store and not just
  // in the object that wrote them.
  const auto reader =
      SettingsKey::Open(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test\\Typed", SettingsAccess::Read);
  ASSERT_TRUE(reader);
  // The default value, whose name is empty, counts like the others.
  EXPECT_EQ(reader->ValueCount(), cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValueType type = ValueType::None;
    // Without a buffer the query tells type and size and still returns Ok, not MoreData, although
    // the size passed in is 0.
    std::uint32_t size = 0;
    ASSERT_EQ(reader->Query(c.name, &type, nullptr, &size), SettingsStatus::Ok);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.data.size());

    // Eight spare bytes with a known fill leave room to see a write past the end. They also keep
    // roomy[size] in range for the empty value, where size is 0.
    Bytes roomy(c.data.size() + 8, 0xAA);
    size = static_cast<std::uint32_t>(roomy.size());
    ASSERT_EQ(reader->Query(c.name, &type, roomy.data(), &size), SettingsStatus::Ok);
    ASSERT_EQ(size, c.data.size());
    EXPECT_EQ(Bytes(roomy.begin(), roomy.begin() + size), c.data);
    EXPECT_EQ(roomy[size], 0xAA) << "nothing written beyond the value";
  }
}

// The needed count includes a string's terminator: 100 letters need 101 bytes and the buffer has
// 64.
TEST_F(SettingsStoreTest, TooSmallBufferGivesMoreDataAndTheNeededCount) {
  const auto key = SettingsKey::Create(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test\\Small");
  ASSERT_TRUE(key);
  ASSERT_EQ(key->SetString("McastBase", std::string(100, 'x')), SettingsStatus::Ok);
  char buffer[64];
  std::memset(buffer, 'q', sizeof buffer);
  std::uint32_t size = sizeof buffer;
  ValueType type = ValueType::None;
  EXPECT_EQ(key->Query("McastBase", &type, buffer, &size), SettingsStatus::MoreData);
  EXPECT_EQ(size, 101u);

  ASSERT_EQ(key->SetDword("Rate", 96000), SettingsStatus::Ok);
  unsigned char three[3] = {};
  // Set again because the query before left 101 here, which would claim far more room than the
  // three bytes there are.
  size = sizeof three;
  EXPECT_EQ(key->Query("Rate", &type, three, &size), SettingsStatus::MoreData);
  EXPECT_EQ(size, 4u);
}

// A write that repeats the stored value, or differs from it only in its type or
// its length, still leaves exactly what was written last.
TEST_F(SettingsStoreTest, EveryWriteLeavesItsOwnTypeAndBytes) {
  const auto key = SettingsKey::Create(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test\\Rewrite");
  ASSERT_TRUE(key);
  // These are the bytes of the Dword 1, so storing them as Binary changes the type alone. The five
  // and three byte values share their beginning with these, so a comparison of the common part
  // only would take them for unchanged.
  const Bytes four = {1, 0, 0, 0};
  const Bytes five = {1, 0, 0, 0, 0};
  const Bytes three = {1, 0, 0};
  ValueType type = ValueType::None;
  ASSERT_EQ(key->SetDword("Value", 1), SettingsStatus::Ok);
  // The repeated write must report success even though nothing changes.
  ASSERT_EQ(key->SetDword("Value", 1), SettingsStatus::Ok);
  EXPECT_EQ(ReadValue(*key, "Value", type), four);
  EXPECT_EQ(type, ValueType::Dword);
  ASSERT_EQ(key->Set("Value", ValueType::Binary, four.data(), 4), SettingsStatus::Ok);
  EXPECT_EQ(ReadValue(*key, "Value", type), four);
  EXPECT_EQ(type, ValueType::Binary);
  ASSERT_EQ(key->Set("Value", ValueType::Binary, five.data(), 5), SettingsStatus::Ok);
  EXPECT_EQ(ReadValue(*key, "Value", type), five);
  ASSERT_EQ(key->Set("Value", ValueType::Binary, three.data(), 3), SettingsStatus::Ok);
  EXPECT_EQ(ReadValue(*key, "Value", type), three);
  // A null pointer is allowed when the length is 0; the value then exists and is empty.
  ASSERT_EQ(key->Set("Value", ValueType::Binary, nullptr, 0), SettingsStatus::Ok);
  EXPECT_EQ(ReadValue(*key, "Value", type), Bytes{});
  EXPECT_EQ(type, ValueType::Binary);
}

TEST_F(SettingsStoreTest, NamesIgnoreLetterCase) {
  const auto key = SettingsKey::Create(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test\\Case");
  ASSERT_TRUE(key);
  ASSERT_EQ(key->SetDword("SampleRate", 44100), SettingsStatus::Ok);
  // Open does not create, so getting a key here means that the other spelling led to the same one.
  const auto other = SettingsKey::Open(SettingsRoot::CurrentUser, "SOFTWARE\\kemvo store test\\CASE",
                                       SettingsAccess::ReadWrite);
  ASSERT_TRUE(other);
  ValueType type = ValueType::None;
  // 44100 is 0xAC44, low byte first.
  EXPECT_EQ(ReadValue(*other, "samplerate", type), (Bytes{0x44, 0xAC, 0, 0}));
  ASSERT_EQ(other->SetDword("SAMPLERATE", 48000), SettingsStatus::Ok);
  // The older object sees what the other one wrote: 48000 is 0xBB80.
  EXPECT_EQ(ReadValue(*key, "SampleRate", type), (Bytes{0x80, 0xBB, 0, 0}));
  // A second spelling overwrites the value; it does not add another beside it.
  EXPECT_EQ(key->ValueCount(), 1u);
}

TEST_F(SettingsStoreTest, MissingKeysAndValues) {
  EXPECT_FALSE(SettingsKey::Open(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test\\Absent",
                                 SettingsAccess::Read));
  const auto key = SettingsKey::Create(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test\\Present");
  ASSERT_TRUE(key);
  std::uint32_t size = 4;
  unsigned char data[4];
  // The type pointer may be null when the caller does not want the type.
  EXPECT_EQ(key->Query("Nope", nullptr, data, &size), SettingsStatus::NotFound);
  EXPECT_EQ(key->DeleteValue("Nope"), SettingsStatus::NotFound);
  ASSERT_EQ(key->SetDword("Once", 1), SettingsStatus::Ok);
  EXPECT_EQ(key->DeleteValue("Once"), SettingsStatus::Ok);
  EXPECT_EQ(key->Query("Once", nullptr, data, &size), SettingsStatus::NotFound);
}

TEST_F(SettingsStoreTest, ReadOnlyKeyRefusesWrites) {
  // Only makes the key: the object returned is gone at the end of the statement, before the
  // read-only one is opened.
  ASSERT_TRUE(SettingsKey::Create(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test\\ReadOnly"));
  const auto key = SettingsKey::Open(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test\\ReadOnly",
                                     SettingsAccess::Read);
  ASSERT_TRUE(key);
  // Any failure will do; the test does not tie the refusal to one status.
  EXPECT_NE(key->SetDword("Value", 1), SettingsStatus::Ok);
  std::uint32_t size = 0;
  // Looks into the store as well, since a refused write must also leave nothing behind.
  EXPECT_EQ(key->Query("Value", nullptr, nullptr, &size), SettingsStatus::NotFound);
}

TEST_F(SettingsStoreTest, DeletingAKeyTakesItsSubkeysAndValues) {
  {
    // Creating the deepest path makes Tree and A on the way, which is why Tree can be opened
    // below. The enclosing block closes both objects before the tree is deleted.
    const auto deep =
        SettingsKey::Create(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test\\Tree\\A\\B");
    ASSERT_TRUE(deep);
    ASSERT_EQ(deep->SetDword("Deep", 7), SettingsStatus::Ok);
    const auto top = SettingsKey::Open(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test\\Tree",
                                       SettingsAccess::ReadWrite);
    ASSERT_TRUE(top);
    ASSERT_EQ(top->SetString("", "default"), SettingsStatus::Ok);
  }
  EXPECT_EQ(platform::DeleteSettingsTree(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test\\Tree"),
            SettingsStatus::Ok);
  EXPECT_FALSE(
      SettingsKey::Open(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test\\Tree", SettingsAccess::Read));
  EXPECT_FALSE(SettingsKey::Open(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test\\Tree\\A\\B",
                                 SettingsAccess::Read));
  // The parent of the deleted key stays.
  EXPECT_TRUE(
      SettingsKey::Open(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test", SettingsAccess::Read));
  // Deleting a second time reports that there is nothing to delete, not success.
  EXPECT_EQ(platform::DeleteSettingsTree(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test\\Tree"),
            SettingsStatus::NotFound);
}

// Only direct subkeys are listed, never values or deeper keys; names compare
// without letter case, as key names do.
TEST_F(SettingsStoreTest, SubkeyNamesListTheDirectSubkeysOnly) {
  constexpr const char* kPath = "Software\\Kemvo Store Test\\Listed";
  const auto top = SettingsKey::Create(SettingsRoot::CurrentUser, kPath);
  ASSERT_TRUE(top);
  // A key without subkeys gives an empty list, which is not the same as giving no list.
  ASSERT_EQ(top->SubkeyNames(), std::vector<std::string>{});
  ASSERT_EQ(top->SetDword("NotAKey", 1), SettingsStatus::Ok);
  // Other\Deep lies one level further down and must not show up in the list.
  for (const char* sub : {"KemvoASIO Driver", "Other", "Other\\Deep"}) {
    ASSERT_TRUE(SettingsKey::Create(SettingsRoot::CurrentUser, std::string(kPath) + "\\" + sub)) << sub;
  }
  auto names = top->SubkeyNames();
  ASSERT_TRUE(names);
  for (auto& name : *names) {
    // The cast matters because tolower is undefined for a negative char other than EOF.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Sorted because the test relies on no order of the names.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"kemvoasio driver", "other"}));
}

// A key deleted while an object of it is open takes no more writes through
// that object, also once a key of the same path is made again.
TEST_F(SettingsStoreTest, ADeletedKeyTakesNoWritesThroughAnOpenObject) {
  constexpr const char* kPath = "Software\\Kemvo Store Test\\Doomed";
  const auto doomed = SettingsKey::Create(SettingsRoot::CurrentUser, kPath);
  ASSERT_TRUE(doomed);
  ASSERT_EQ(doomed->SetDword("Before", 1), SettingsStatus::Ok);
  ASSERT_EQ(platform::DeleteSettingsTree(SettingsRoot::CurrentUser, kPath), SettingsStatus::Ok);
  EXPECT_NE(doomed->SetDword("After", 2), SettingsStatus::Ok);

  // With the path in use again, an object that merely remembered its path would now write into the
  // new key.
  const auto again = SettingsKey::Create(SettingsRoot::CurrentUser, kPath);
  ASSERT_TRUE(again);
  EXPECT_NE(doomed->SetDword("After", 3), SettingsStatus::Ok);
  EXPECT_NE(doomed->SetString("Text", "lost"), SettingsStatus::Ok);
  EXPECT_NE(doomed->DeleteValue("Before"), SettingsStatus::Ok);
  std::uint32_t size = 0;
  EXPECT_EQ(again->Query("After", nullptr, nullptr, &size), SettingsStatus::NotFound);
  // The count also catches the Text value, which is not queried by name.
  EXPECT_EQ(again->ValueCount(), 0u) << "a write through the deleted key landed in the new one";
}

TEST_F(SettingsStoreTest, RunKeyExistsFromFirstUse) {
  // Open fails on a missing key and the test creates none, so the store must provide this one
  // itself.
  const auto run =
      SettingsKey::Open(SettingsRoot::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                        SettingsAccess::ReadWrite);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->SetString("KemvoStoreTest", "\"x\""), SettingsStatus::Ok);
  // Removed again because Windows runs the commands under this key when the user logs on.
  EXPECT_EQ(run->DeleteValue("KemvoStoreTest"), SettingsStatus::Ok);
}

// Class registrations and machine settings, as the driver's registration writes
// them. The names carry the process id: the Windows registry is shared.
TEST_F(SettingsStoreTest, MachineAndClassesRootKeys) {
  const std::string id = std::to_string(platform::CurrentProcessId());
  const std::string classKey = "CLSID\\{KemvoStoreTest-" + id + "}\\InprocServer32";
  const std::string asioKey = "SOFTWARE\\ASIO\\KemvoStoreTest " + id;
  // Each root is paired with its own path, so both go through the same writes and checks.
  for (const auto& [root, path] :
       {std::pair{SettingsRoot::ClassesRoot, classKey}, std::pair{SettingsRoot::LocalMachine, asioKey}}) {
    const auto key = SettingsKey::Create(root, path);
    ASSERT_TRUE(key) << path;
    ASSERT_EQ(key->SetString("", "c:\\kemvo\\kemvoasio.dll"), SettingsStatus::Ok);
    ASSERT_EQ(key->SetString("ThreadingModel", "Apartment"), SettingsStatus::Ok);
    ValueType type = ValueType::None;
    // Nine letters and the terminator, ten bytes.
    const Bytes expected = {'A', 'p', 'a', 'r', 't', 'm', 'e', 'n', 't', 0};
    EXPECT_EQ(ReadValue(*key, "ThreadingModel", type), expected);
    EXPECT_EQ(type, ValueType::String);
  }
  // Deletes one level above classKey, so the key in braces goes too and not only its
  // InprocServer32 subkey.
  EXPECT_EQ(platform::DeleteSettingsTree(SettingsRoot::ClassesRoot, "CLSID\\{KemvoStoreTest-" + id + "}"),
            SettingsStatus::Ok);
  EXPECT_EQ(platform::DeleteSettingsTree(SettingsRoot::LocalMachine, asioKey), SettingsStatus::Ok);
  EXPECT_FALSE(SettingsKey::Open(SettingsRoot::ClassesRoot, classKey, SettingsAccess::Read));
}

#ifndef _WIN32
TEST_F(SettingsStoreTest, FilesArePrivate) {
  const auto key = SettingsKey::Create(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test\\Modes");
  ASSERT_TRUE(key);
  ASSERT_EQ(key->SetDword("Value", 1), SettingsStatus::Ok);
  namespace fs = std::filesystem;
  // Covers every folder and file below the settings folder, whatever the store put there.
  for (const auto& entry : fs::recursive_directory_iterator(platform::UserSettingsFolder())) {
    // lstat looks at the entry itself and would not follow a symbolic link to its target.
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    // The mask drops the file type and keeps all permission bits, so a set-user-id or sticky bit
    // would fail the check too.
    EXPECT_EQ(info.st_mode & 07777, entry.is_directory() ? 0700u : 0600u) << entry.path();
  }
}

TEST_F(SettingsStoreTest, NamesCannotLeaveTheirKey) {
  // Backslashes separate key names, so ".." is the name of a key here and the slash is part of the
  // last name. Neither may act as a step in a file path.
  const auto key = SettingsKey::Create(SettingsRoot::CurrentUser, "Software\\..\\..\\Kemvo/Escape");
  ASSERT_TRUE(key);
  ASSERT_EQ(key->SetDword("../../../outside", 1), SettingsStatus::Ok);
  namespace fs = std::filesystem;
  const fs::path root = fs::path(platform::UserSettingsFolder());
  int found = 0;
  // Walks the whole test root, not just the settings folder, so that an entry which landed beside
  // that folder is found.
  for (const auto& entry : fs::recursive_directory_iterator(std::getenv("KEMVO_ROOT"))) {
    const std::string name = entry.path().filename().string();
    // The key was created as Escape but is looked for in small letters, so the test relies on the
    // store lowering names on disk.
    if (name.find("outside") == std::string::npos && name.find("escape") == std::string::npos) continue;
    ++found;
    // A relative path that begins with ".." lies outside the settings folder.
    EXPECT_FALSE(fs::relative(entry.path(), root).string().starts_with("..")) << entry.path();
  }
  // One entry for the key and one for the value. Without this count the loop would also pass when
  // it matched nothing.
  EXPECT_EQ(found, 2);
}

// A writer process alternates two values while this process reads: every read
// sees one whole value. Values of one size are overwritten in place, values of
// another size replace the file.
TEST_F(SettingsStoreTest, ReadersNeverSeeAHalfWrittenValue) {
  struct Case {
    const char* what;
    Bytes first, second;
  };
  // Each value is one byte repeated, and the two of a case use different bytes, so a mixture of
  // them equals neither.
  const Case cases[] = {
      {"sizes differ", Bytes(4, 0x11), Bytes(4000, 0x22)},
      {"one small size", Bytes(300, 0x33), Bytes(300, 0x44)},
      {"one large size", Bytes(3000, 0x55), Bytes(3000, 0x66)},
  };
  const auto key = SettingsKey::Create(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test\\Atomic");
  ASSERT_TRUE(key);
  for (const Case& c : cases) {
    // Written before the fork, so that the reader finds a value of this case from its first read
    // on.
    ASSERT_EQ(
        key->Set("Value", ValueType::Binary, c.first.data(), static_cast<std::uint32_t>(c.first.size())),
        SettingsStatus::Ok);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    // The child works with its inherited copy of key and leaves through _exit, so it runs neither
    // the fixture's destructor nor the tests that follow.
    if (writer == 0) {
      for (int i = 0; i < 3000; ++i) {
        // Starts with second because first is already stored; that way each write changes the
        // value.
        const Bytes& next = i % 2 == 0 ? c.second : c.first;
        key->Set("Value", ValueType::Binary, next.data(), static_cast<std::uint32_t>(next.size()));
      }
      ::_exit(0);
    }
    // Counted instead of asserted in the loop, so the test always gets to wait for its child.
    int torn = 0;
    for (int i = 0; i < 3000; ++i) {
      ValueType type = ValueType::None;
      const Bytes seen = ReadValue(*key, "Value", type);
      // A failed read gives no bytes, matches neither value and so counts as torn too.
      if (seen != c.first && seen != c.second) ++torn;
    }
    int status = 0;
    ::waitpid(writer, &status, 0);
    EXPECT_EQ(torn, 0) << c.what;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
  }
}

// Two writer processes overwrite one value in place and replace it by turns:
// afterwards it holds one of the values written, whole.
TEST_F(SettingsStoreTest, ConcurrentWritersLeaveOneWholeValue) {
  const auto key = SettingsKey::Create(SettingsRoot::CurrentUser, "Software\\Kemvo Store Test\\Writers");
  ASSERT_TRUE(key);
  // Two values of 8 bytes and two of 12: stepping from one to the next in a circle keeps the size
  // and changes it by turns.
  const Bytes values[] = {Bytes(8, 0x01), Bytes(8, 0x02), Bytes(12, 0x03), Bytes(12, 0x04)};
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = ::fork();
    ASSERT_GE(writers[w], 0);
    if (writers[w] == 0) {
      for (int i = 0; i < 2000; ++i) {
        // The writers are one step apart: writer 0 begins with values 0, 1, 2, 3 and writer 1 with
        // 1, 2, 3, 0. So one may overwrite in place while the other replaces.
        const Bytes& next = values[(i + w) % 4];
        key->Set("Value", ValueType::Binary, next.data(), static_cast<std::uint32_t>(next.size()));
      }
      ::_exit(0);
    }
  }
  // Both writers must have ended before the value is read, or it could still change.
  for (const pid_t writer : writers) {
    int status = 0;
    ::waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ValueType type = ValueType::None;
  const Bytes last = ReadValue(*key, "Value", type);
  // Which writer finishes last is open, so any of the four values will do, but a mixture or a
  // wrong length matches none.
  EXPECT_NE(std::find(std::begin(values), std::end(values), last), std::end(values));
  EXPECT_EQ(type, ValueType::Binary);
}
#endif

}  // namespace
