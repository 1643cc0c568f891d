#include "AppConfig.h"

#include <cstring>
#include <string>

#include "Logger.h"
#include "platform/Process.h"
#include "platform/SettingsStore.h"
#include "platform/SyncObjects.h"

using platform::SettingsKey;
using platform::SettingsRoot;
using platform::SettingsStatus;
using platform::ValueType;

AppConfig::AppConfig()
    : SampleRate(48000),
      BufferSize(144),
      InputChannels(64),
      OutputChannels(64),
      RemoteBufferSize(48),
      NetBufferMode(0),
      TxEnable(true),
      DarkMode(true),
      RunOnStartup(true),
      InterfaceIP{},
      McastBase{},
      Owner{},
      ManagerName{},
      NetRole{} {
  SetTextField(InterfaceIP, "0.0.0.0");
  SetTextField(NetRole, "free");
}

namespace {

// A value applies only when it reads whole and has the type that SaveSettings
// writes: a number stored as text would otherwise put binary bytes into a text
// field, and from there into JSON and sockets.
bool ReadDword(const SettingsKey& key, const char* name, std::uint32_t& value) {
  unsigned char bytes[4] = {};
  std::uint32_t size = sizeof bytes;
  ValueType type = ValueType::None;
  if (key.Query(name, &type, bytes, &size) != SettingsStatus::Ok) return false;
  if (type != ValueType::Dword || size != sizeof bytes) return false;
  std::memcpy(&value, bytes, sizeof value);
  return true;
}

void LoadInt(const SettingsKey& key, const char* name, std::int32_t& field) {
  std::uint32_t value = 0;
  if (ReadDword(key, name, value)) field = static_cast<std::int32_t>(value);
}

void LoadBool(const SettingsKey& key, const char* name, bool& field) {
  std::uint32_t value = 0;
  if (ReadDword(key, name, value)) field = value != 0;
}

// A text arrives up to its NUL; one stored without a NUL that fills the buffer is
// cut to the field, at a character boundary. A text that is not UTF-8 is
// ignored like a value of the wrong type: it would break the JSON it goes into.
template <std::size_t N>
void LoadText(const SettingsKey& key, const char* name, char (&field)[N]) {
  char buffer[N] = {};
  std::uint32_t size = N;
  ValueType type = ValueType::None;
  if (key.Query(name, &type, buffer, &size) != SettingsStatus::Ok || type != ValueType::String) return;
  std::string_view text(buffer, size);
  text = text.substr(0, text.find('\0'));
  const std::string cut = TruncateUtf8(text, N - 1);
  if (!IsValidUtf8(cut)) return;
  SetTextField(field, cut);
}

std::string_view FieldText(const char* field, std::size_t capacity) {
  return std::string_view(field, strnlen(field, capacity));
}

template <std::size_t N>
void SaveText(const SettingsKey& key, const char* name, const char (&field)[N]) {
  key.SetString(name, TruncateUtf8(FieldText(field, N), N - 1));
}

}  // namespace

AppConfig LoadSettings() {
  AppConfig cfg;
  const auto key =
      SettingsKey::Open(SettingsRoot::CurrentUser, SETTINGS_KEY_PATH, platform::SettingsAccess::Read);
  if (!key) return cfg;
  LoadInt(*key, "SampleRate", cfg.SampleRate);
  LoadInt(*key, "BufferSize", cfg.BufferSize);
  LoadInt(*key, "InputChannels", cfg.InputChannels);
  LoadInt(*key, "OutputChannels", cfg.OutputChannels);
  LoadBool(*key, "TxEnable", cfg.TxEnable);
  LoadBool(*key, "DarkMode", cfg.DarkMode);
  LoadBool(*key, "RunOnStartup", cfg.RunOnStartup);
  LoadText(*key, "InterfaceIP", cfg.InterfaceIP);
  LoadInt(*key, "RemoteBufferSize", cfg.RemoteBufferSize);
  LoadInt(*key, "NetBufferMode", cfg.NetBufferMode);
  LoadText(*key, "McastBase", cfg.McastBase);
  LoadText(*key, "Owner", cfg.Owner);
  LoadText(*key, "NetRole", cfg.NetRole);
  return cfg;
}

void SaveSettings(const AppConfig& cfg) {
  if (const auto key = SettingsKey::Create(SettingsRoot::CurrentUser, SETTINGS_KEY_PATH)) {
    // Each write stands alone: a failed one does not stop the others.
    key->SetDword("SampleRate", static_cast<std::uint32_t>(cfg.SampleRate));
    key->SetDword("BufferSize", static_cast<std::uint32_t>(cfg.BufferSize));
    key->SetDword("RemoteBufferSize", static_cast<std::uint32_t>(cfg.RemoteBufferSize));
    key->SetDword("InputChannels", static_cast<std::uint32_t>(cfg.InputChannels));
    key->SetDword("OutputChannels", static_cast<std::uint32_t>(cfg.OutputChannels));
    key->SetDword("TxEnable", cfg.TxEnable ? 1 : 0);
    key->SetDword("DarkMode", cfg.DarkMode ? 1 : 0);
    key->SetDword("RunOnStartup", cfg.RunOnStartup ? 1 : 0);
    SaveText(*key, "InterfaceIP", cfg.InterfaceIP);
    SaveText(*key, "McastBase", cfg.McastBase);
    SaveText(*key, "Owner", cfg.Owner);
    SaveText(*key, "NetRole", cfg.NetRole);
    key->SetDword("NetBufferMode", static_cast<std::uint32_t>(cfg.NetBufferMode));
  }
  SetRunOnStartup(cfg.RunOnStartup);
}

void SetRunOnStartup(bool enable) {
  const auto key =
      SettingsKey::Open(SettingsRoot::CurrentUser, RUN_KEY_PATH, platform::SettingsAccess::ReadWrite);
  if (!key) return;
  if (!enable) {
    key->DeleteValue(RUN_VALUE_NAME);
    return;
  }
  // A path that names another file, or none, would start something else at
  // logon: the value that is there stays.
  const auto path = platform::ExecutablePath();
  if (!path) {
    KEMVO_LOG(LOG_WARN, "Run value left unchanged: the agent's executable file was replaced or removed");
    return;
  }
  key->SetString(RUN_VALUE_NAME, "\"" + *path + "\"");
}

void SignalConfigChanged() {
  platform::OwnedHandle event(platform::OpenEventToSet(CONFIG_CHANGED_EVENT_NAME));
  if (event) platform::SetEventHandle(event.Get());
}
