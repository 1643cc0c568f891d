#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "Utf8Text.h"

// The agent's whole configuration. Every text field holds a NUL-terminated text
// within its array; SetTextField is the one way to write one.
struct AppConfig {
  AppConfig();

  std::int32_t SampleRate;
  std::int32_t BufferSize;
  std::int32_t InputChannels;
  std::int32_t OutputChannels;
  std::int32_t RemoteBufferSize;
  std::int32_t NetBufferMode;
  bool TxEnable;
  bool DarkMode;
  bool RunOnStartup;
  char InterfaceIP[64];
  char McastBase[64];
  char Owner[64];
  char ManagerName[64];  // held in memory only, never stored
  char NetRole[32];
};

// The settings key under the current user, and the start-at-logon entry.
inline constexpr const char* SETTINGS_KEY_PATH = "Software\\Tavrel Audio\\Kemvo ASIO Driver";
inline constexpr const char* RUN_KEY_PATH = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* RUN_VALUE_NAME = "KemvoAgent";
inline constexpr const char* CONFIG_CHANGED_EVENT_NAME = "Global\\Kemvo_ConfigChanged";

// Writes text into a fixed field, cut to the field at a character boundary, and
// zero-fills the rest of the field.
template <std::size_t N>
void SetTextField(char (&field)[N], std::string_view text) {
  const std::string cut = TruncateUtf8(text, N - 1);
  std::memset(field, 0, N);
  std::memcpy(field, cut.data(), cut.size());
}

// Whether field holds what SetTextField(field, text) would store: a text longer
// than the field matches its cut.
template <std::size_t N>
bool TextFieldHolds(const char (&field)[N], std::string_view text) {
  return TruncateUtf8(text, N - 1) == std::string_view(field, strnlen(field, N));
}

// The defaults, overridden by every stored value that can be read and has the
// type SaveSettings writes. ManagerName is always "".
AppConfig LoadSettings();
// Writes the thirteen values, then brings the Run value in line with RunOnStartup.
void SaveSettings(const AppConfig& cfg);
// Writes (true) or deletes (false) the Run value "KemvoAgent". When the
// agent's own executable file was replaced or removed, the value is left as
// it is and a warning is logged.
void SetRunOnStartup(bool enable);
// Sets "Global\Kemvo_ConfigChanged" when an ASIO driver object has created it.
void SignalConfigChanged();
