/*
 * Wraps registry keys in a movable owner and maps Win32 errors to a small set of statuses. Open or
 * Create yields a key holding the native handle and whether it may be written; the value calls
 * check both before they touch the registry. The setters for numbers and strings go through Set,
 * and the handle is closed once, by Close, on destruction or when another key is moved in.
 */
#include "platform/SettingsStore.h"

#include <windows.h>

namespace platform {
namespace {

HKEY RootKey(SettingsRoot root) {
  switch (root) {
    case SettingsRoot::CurrentUser:
      return HKEY_CURRENT_USER;
    case SettingsRoot::LocalMachine:
      return HKEY_LOCAL_MACHINE;
    case SettingsRoot::ClassesRoot:
      return HKEY_CLASSES_ROOT;
  }
  // Reached only by a value outside the enumeration; the null root then makes the registry call
  // fail.
  return nullptr;
}

SettingsStatus FromError(LONG error) {
  switch (error) {
    case ERROR_SUCCESS:
      return SettingsStatus::Ok;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return SettingsStatus::NotFound;
    case ERROR_MORE_DATA:
      return SettingsStatus::MoreData;
    case ERROR_ACCESS_DENIED:
      return SettingsStatus::Denied;
    default:
      return SettingsStatus::Failed;
  }
}

// The registry calls take NUL-terminated names.
std::string Terminated(std::string_view text) { return std::string(text); }

}  // namespace

// A missing key, denied access and other errors all end as nullopt; the reason is not kept.
std::optional<SettingsKey> SettingsKey::Open(SettingsRoot root, std::string_view path,
                                             SettingsAccess access) {
  const REGSAM rights = access == SettingsAccess::ReadWrite ? KEY_READ | KEY_WRITE : KEY_READ;
  HKEY handle = nullptr;
  if (RegOpenKeyExA(RootKey(root), Terminated(path).c_str(), 0, rights, &handle) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  SettingsKey key;
  key.native_ = handle;
  key.writable_ = access == SettingsAccess::ReadWrite;
  return key;
}

// Opens the key if it already exists, otherwise creates it with the missing parents; in both cases
// it is writable.
std::optional<SettingsKey> SettingsKey::Create(SettingsRoot root, std::string_view path) {
  HKEY handle = nullptr;
  if (RegCreateKeyExA(RootKey(root), Terminated(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_WRITE, nullptr, &handle, nullptr) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  SettingsKey key;
  key.native_ = handle;
  key.writable_ = true;
  return key;
}

SettingsKey::SettingsKey(SettingsKey&& other) noexcept : native_(other.native_), writable_(other.writable_) {
  // The source gives up the handle, so its destructor closes nothing and its later calls report
  // failure.
  other.native_ = nullptr;
}

SettingsKey& SettingsKey::operator=(SettingsKey&& other) noexcept {
  if (this != &other) {
    // The old handle is closed before it is overwritten, or it would leak; the self check keeps a
    // key from closing the handle it is about to keep.
    Close();
    native_ = other.native_;
    writable_ = other.writable_;
    other.native_ = nullptr;
  }
  return *this;
}

SettingsKey::~SettingsKey() { Close(); }

void SettingsKey::Close() {
  if (native_ != nullptr) RegCloseKey(static_cast<HKEY>(native_));
  // Cleared so that a second Close does nothing.
  native_ = nullptr;
}

// Each output may be null, but data needs a size, which holds the buffer's capacity on entry and
// the value's length on return. With null data the call only reports type and length.
SettingsStatus SettingsKey::Query(std::string_view name, ValueType* type, void* data,
                                  std::uint32_t* size) const {
  if (native_ == nullptr || (data != nullptr && size == nullptr)) return SettingsStatus::Failed;
  DWORD storedType = REG_NONE;
  DWORD byteCount = size != nullptr ? *size : 0;
  const LONG error =
      RegQueryValueExA(static_cast<HKEY>(native_), Terminated(name).c_str(), nullptr, &storedType,
                       static_cast<BYTE*>(data), size != nullptr ? &byteCount : nullptr);
  // The length is passed back when the buffer is short too: 4 bytes offered for a 10-byte value
  // give MoreData and a size of 10, so the caller can retry.
  if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
    if (type != nullptr) *type = static_cast<ValueType>(storedType);
    if (size != nullptr) *size = byteCount;
  }
  return FromError(error);
}

SettingsStatus SettingsKey::Set(std::string_view name, ValueType type, const void* data,
                                std::uint32_t size) const {
  // A read-only key is refused here without asking the registry; null data is allowed only with
  // size 0.
  if (native_ == nullptr || !writable_ || (data == nullptr && size != 0)) return SettingsStatus::Failed;
  return FromError(RegSetValueExA(static_cast<HKEY>(native_), Terminated(name).c_str(), 0,
                                  static_cast<DWORD>(type), static_cast<const BYTE*>(data), size));
}

SettingsStatus SettingsKey::SetDword(std::string_view name, std::uint32_t value) const {
  const DWORD dword = value;
  return Set(name, ValueType::Dword, &dword, sizeof dword);
}

SettingsStatus SettingsKey::SetString(std::string_view name, std::string_view text) const {
  const std::string withNul = Terminated(text);
  // The stored length of a registry string includes its NUL, so "abc" is written as 4 bytes.
  return Set(name, ValueType::String, withNul.c_str(), static_cast<std::uint32_t>(withNul.size() + 1));
}

SettingsStatus SettingsKey::DeleteValue(std::string_view name) const {
  if (native_ == nullptr || !writable_) return SettingsStatus::Failed;
  return FromError(RegDeleteValueA(static_cast<HKEY>(native_), Terminated(name).c_str()));
}

std::optional<std::uint32_t> SettingsKey::ValueCount() const {
  DWORD count = 0;
  if (native_ == nullptr ||
      RegQueryInfoKeyA(static_cast<HKEY>(native_), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       &count, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return count;
}

std::optional<std::vector<std::string>> SettingsKey::SubkeyNames() const {
  if (native_ == nullptr) return std::nullopt;
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    char name[256];  // a key name has at most 255 characters
    // Set anew in each round, because the call replaces the capacity with the length of the name
    // it found.
    DWORD length = sizeof name;
    const LSTATUS status =
        RegEnumKeyExA(static_cast<HKEY>(native_), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    // The one good end of the loop; another error discards the names gathered so far, so a partial
    // list is not returned.
    if (status == ERROR_NO_MORE_ITEMS) return names;
    if (status != ERROR_SUCCESS) return std::nullopt;
    names.emplace_back(name, length);
  }
}

// Deletes the key with its values and subkeys. An empty path would make the call clear everything
// under the root, hence the check.
SettingsStatus DeleteSettingsTree(SettingsRoot root, std::string_view path) {
  if (path.empty()) return SettingsStatus::Failed;  // a root is never deleted
  return FromError(RegDeleteTreeA(RootKey(root), Terminated(path).c_str()));
}

}  // namespace platform
