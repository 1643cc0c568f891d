/*
 * Reads the settings key afresh on each call and gathers its values into one struct. Each value is
 * queried on its own, so one that fails stays empty without stopping the rest.
 */
#include "DriverSettingsStore.h"

#include <cstring>

#include "platform/SettingsStore.h"

namespace {

constexpr std::uint32_t NUMBER_BYTES = 4;
constexpr std::uint32_t TEXT_BYTES = 256;

std::optional<std::uint32_t> Number(const platform::SettingsKey& key, const char* name) {
  unsigned char data[NUMBER_BYTES] = {};
  std::uint32_t size = NUMBER_BYTES;
  if (key.Query(name, nullptr, data, &size) != platform::SettingsStatus::Ok) return std::nullopt;
  // The lowest byte comes first whatever the machine's byte order: 80 BB 00 00 in hex gives
  // 0xBB80, 48000.
  return static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
         static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
}

std::optional<std::string> Text(const platform::SettingsKey& key, const char* name) {
  char data[TEXT_BYTES] = {};
  std::uint32_t size = TEXT_BYTES;
  if (key.Query(name, nullptr, data, &size) != platform::SettingsStatus::Ok) return std::nullopt;
  const std::size_t limit = size < TEXT_BYTES ? size : TEXT_BYTES - 1;
  return std::string(data, strnlen(data, limit));
}

}  // namespace

StoredDriverValues ReadStoredDriverValues() {
  StoredDriverValues values;
  const auto key = platform::SettingsKey::Open(platform::SettingsRoot::CurrentUser, DRIVER_SETTINGS_KEY,
                                               platform::SettingsAccess::Read);
  if (!key) return values;
  // Set before the queries, so it stays true even when every value is absent.
  values.keyOpened = true;
  values.sampleRate = Number(*key, "SampleRate");
  values.bufferSize = Number(*key, "BufferSize");
  values.inputChannels = Number(*key, "InputChannels");
  values.outputChannels = Number(*key, "OutputChannels");
  values.txEnable = Number(*key, "TxEnable");
  values.interfaceIp = Text(*key, "InterfaceIP");
  values.mcastBase = Text(*key, "McastBase");
  return values;
}
