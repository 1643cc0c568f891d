/*
 * Writes, removes and lists the registry entries through which hosts find the driver. Registering
 * and unregistering both refuse a module whose file name is not the expected one before they touch
 * a key. Registering then stops at the first failure, while unregistering attempts both keys
 * regardless.
 */
#include "AsioDriverRegistration.h"

#include <algorithm>
#include <cstdio>

#include "platform/SettingsStore.h"

namespace {

using platform::SettingsKey;
using platform::SettingsRoot;
using platform::SettingsStatus;

// Accepts both kinds of separator; a path without one is returned whole, and one that ends in a
// separator gives an empty name.
std::string FileNameOf(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

#ifdef _WIN32
// Changes only A to Z, so the result does not depend on the locale and the bytes of multi-byte
// characters stay intact.
std::string LowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

#endif

// Windows file names ignore letter case, so the path is kept and compared in
// lower case there; on Linux the case is part of the name.
bool SameFileName(const std::string& a, const std::string& b) {
#ifdef _WIN32
  return LowerCase(a) == LowerCase(b);
#else
  return a == b;
#endif
}

std::string StoredModulePath(const std::string& path) {
#ifdef _WIN32
  return LowerCase(path);
#else
  return path;
#endif
}

// The empty name addresses the key's default value. A missing key and an unreadable value both
// give nullopt, so the caller treats them alike.
std::optional<std::string> DefaultText(SettingsRoot root, const std::string& path) {
  const auto key = SettingsKey::Open(root, path, platform::SettingsAccess::Read);
  if (!key) return std::nullopt;
  char text[1024] = {};
  // One byte is held back from Query, so the zeroed buffer still ends in a terminator when a value
  // fills all the room offered.
  std::uint32_t size = sizeof text - 1;
  if (key->Query("", nullptr, text, &size) != SettingsStatus::Ok) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> TextValue(const SettingsKey& key, std::string_view name) {
  char text[1024] = {};
  std::uint32_t size = sizeof text - 1;
  if (key.Query(name, nullptr, text, &size) != SettingsStatus::Ok) return std::nullopt;
  return std::string(text);
}

// A key gone already counts as removed.
bool Removed(SettingsRoot root, const std::string& path) {
  const SettingsStatus status = platform::DeleteSettingsTree(root, path);
  return status == SettingsStatus::Ok || status == SettingsStatus::NotFound;
}

// Creates the key and sets its texts; false at the first step that fails.
bool WriteKey(SettingsRoot root, const std::string& path,
              std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  const auto key = SettingsKey::Create(root, path);
  if (!key) return false;
  // Stops at the first text that fails; the key and the texts set before it stay in place.
  return std::all_of(texts.begin(), texts.end(), [&](const auto& text) {
    return key->SetString(text.first, text.second) == SettingsStatus::Ok;
  });
}

bool WriteClassKey(const std::string& classKey, const std::string& modulePath,
                   const AsioDriverIdentity& identity) {
  const std::string serverKey = classKey + "\\InprocServer32";
  const std::optional<std::string> registered = DefaultText(SettingsRoot::ClassesRoot, serverKey);
  // When the same module is already registered, nothing is written, so the description and
  // threading model keep their present values.
  if (registered && SameFileName(*registered, modulePath)) return true;
  // The old tree must be gone before the new one is written, so no value of another module
  // survives in it.
  if (!Removed(SettingsRoot::ClassesRoot, classKey)) return false;
  return WriteKey(SettingsRoot::ClassesRoot, classKey, {{"", identity.description}}) &&
         WriteKey(SettingsRoot::ClassesRoot, serverKey,
                  {{"", modulePath}, {"ThreadingModel", identity.threadingModel}});
}

std::string ClassKeyPath(const com::GUID& id) { return "CLSID\\" + ClassIdText(id); }

std::string DriverKeyPath(const AsioDriverIdentity& identity) {
  return std::string(ASIO_DRIVERS_KEY) + "\\" + identity.registryName;
}

}  // namespace

std::string ClassIdText(const com::GUID& id) {
  // Two braces, 32 hex digits and four hyphens make 38 characters, plus the terminator.
  char text[39];
  // The first two bytes of Data4 form the fourth group and the other six the last one.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1, id.Data2,
                id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5],
                id.Data4[6], id.Data4[7]);
  return text;
}

RegistrationResult RegisterAsioDriver(const std::optional<std::string>& modulePath,
                                      const AsioDriverIdentity& identity) {
  // The test for a missing path comes first, so the path is read only when it exists; the inner
  // choice then tells the two refusals apart.
  if (!modulePath || !SameFileName(FileNameOf(*modulePath), identity.fileName)) {
    return modulePath ? RegistrationResult::WrongFileName : RegistrationResult::NoModulePath;
  }
  const std::string path = StoredModulePath(*modulePath);
  const std::string classId = ClassIdText(identity.clsid);
  // The class key comes before the ASIO entry, so when it fails no new entry is listed that points
  // to a class without a module.
  if (!WriteClassKey(ClassKeyPath(identity.clsid), path, identity)) return RegistrationResult::WriteFailed;
  const std::string driverKey = DriverKeyPath(identity);
  // The write is tried only after the removal has succeeded. If either fails, the class key
  // written above remains.
  if (!Removed(SettingsRoot::LocalMachine, driverKey) ||
      !WriteKey(SettingsRoot::LocalMachine, driverKey,
                {{"CLSID", classId}, {"Description", identity.description}})) {
    return RegistrationResult::WriteFailed;
  }
  return RegistrationResult::Ok;
}

RegistrationResult UnregisterAsioDriver(const std::optional<std::string>& modulePath,
                                        const AsioDriverIdentity& identity) {
  if (!modulePath || !SameFileName(FileNameOf(*modulePath), identity.fileName)) {
    return modulePath ? RegistrationResult::WrongFileName : RegistrationResult::NoModulePath;
  }
  // Both removals run before their results are combined; joining the calls themselves with &&
  // would leave the driver's entry behind when the class key fails.
  const bool classRemoved = Removed(SettingsRoot::ClassesRoot, ClassKeyPath(identity.clsid));
  const bool driverRemoved = Removed(SettingsRoot::LocalMachine, DriverKeyPath(identity));
  return classRemoved && driverRemoved ? RegistrationResult::Ok : RegistrationResult::WriteFailed;
}

std::vector<InstalledAsioDriver> InstalledAsioDrivers() {
  std::vector<InstalledAsioDriver> drivers;
  const auto asio =
      SettingsKey::Open(SettingsRoot::LocalMachine, ASIO_DRIVERS_KEY, platform::SettingsAccess::Read);
  // Without an ASIO key no driver is installed, which gives an empty list rather than an error.
  if (!asio) return drivers;
  for (const std::string& name : asio->SubkeyNames().value_or(std::vector<std::string>{})) {
    const auto key =
        SettingsKey::Open(SettingsRoot::LocalMachine, std::string(ASIO_DRIVERS_KEY) + "\\" + name,
                          platform::SettingsAccess::Read);
    // A subkey that cannot be opened is left out and the listing goes on.
    if (!key) continue;
    // A missing value becomes an empty text, so an incomplete entry is still listed under its
    // name.
    drivers.push_back(
        {name, TextValue(*key, "CLSID").value_or(""), TextValue(*key, "Description").value_or("")});
  }
  return drivers;
}
