#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The settings store: the registry on Windows; on Linux a folder tree with one
// file per value (its type, then its data). Key paths use "\" between names and,
// as in the registry, names compare without regard to ASCII letter case. The empty
// value name is the key's default value. Texts are the bytes the caller gives
// (the ANSI code page on Windows, UTF-8 on Linux).
enum class SettingsRoot {
  CurrentUser,   // the user's own settings
  LocalMachine,  // settings of the machine (needs rights to write)
  ClassesRoot,   // class registrations; on Linux the machine's "Software\Classes"
};

// Value types, numbered as the registry numbers them.
enum class ValueType : std::uint32_t {
  None = 0,
  String = 1,
  Binary = 3,
  Dword = 4,
};

enum class SettingsStatus {
  Ok,
  NotFound,  // no such key or value
  MoreData,  // the buffer is too small; the size now holds the byte count needed
  Denied,
  Failed,
};

enum class SettingsAccess { Read, ReadWrite };

// An open key. Move-only; closed by its destructor. Once the key is deleted,
// every call through it fails, also when a key of that path is made again.
class SettingsKey {
 public:
  // Opens an existing key.
  static std::optional<SettingsKey> Open(SettingsRoot root, std::string_view path, SettingsAccess access);
  // Opens a key for reading and writing, creating it and every missing parent.
  static std::optional<SettingsKey> Create(SettingsRoot root, std::string_view path);

  SettingsKey(SettingsKey&& other) noexcept;
  SettingsKey& operator=(SettingsKey&& other) noexcept;
  SettingsKey(const SettingsKey&) = delete;
  SettingsKey& operator=(const SettingsKey&) = delete;
  ~SettingsKey();

  // Reads a value as the registry does. *size holds the buffer's capacity on entry
  // and the value's exact byte count on return. With data null only the type and
  // the byte count are returned. When the buffer is too small the result is
  // MoreData, nothing is copied and *size holds the count needed. type may be null.
  SettingsStatus Query(std::string_view name, ValueType* type, void* data, std::uint32_t* size) const;

  // Writes a value whole: a reader in any process sees the old or the new value.
  SettingsStatus Set(std::string_view name, ValueType type, const void* data, std::uint32_t size) const;
  SettingsStatus SetDword(std::string_view name, std::uint32_t value) const;
  // A String value: the text and its terminating NUL.
  SettingsStatus SetString(std::string_view name, std::string_view text) const;

  SettingsStatus DeleteValue(std::string_view name) const;

  // The number of values the key holds, its default value included.
  std::optional<std::uint32_t> ValueCount() const;
  // The names of the key's direct subkeys, in no particular order (Linux: as
  // stored, folded to lower case).
  std::optional<std::vector<std::string>> SubkeyNames() const;

 private:
  SettingsKey() = default;
  void Close();

  void* native_ = nullptr;  // Windows: the HKEY
  int folder_ = -1;         // Linux: the key's folder, held open so the key stays this one
  bool writable_ = false;
};

// Deletes a key with all its values and subkeys.
SettingsStatus DeleteSettingsTree(SettingsRoot root, std::string_view path);

}  // namespace platform
