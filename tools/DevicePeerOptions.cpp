/*
 * Turns the command line into a DevicePeerOptions or a reason for refusing it. Options that take a
 * value sit in a map from name to setter; the loop looks an argument up, hands the setter the
 * argument after it and stops at the first one refused. Setters check a value as a whole and
 * against its range, and rules between options are checked after the loop, so their order is free.
 * A repeated option takes its last value.
 */
#include "DevicePeerOptions.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace kemvo::peers {

namespace {

// The result is in host byte order, so plain addition on it counts up addresses.
bool ParseAddress(const std::string& text, std::uint32_t* out) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  *out = ntohl(address.s_addr);
  return true;
}

bool ParseCount(const std::string& text, std::uint32_t limit, std::uint32_t* out) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "48k" is caught by the end test;
  // empty text and numbers above 32 bits come back as errors.
  if (error != std::errc() || end != text.data() + text.size() || value > limit) return false;
  *out = value;
  return true;
}

bool ParseReal(const std::string& text, double limit, double* out) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts "nan" and "inf"; a NaN passes both comparisons, so isfinite has to catch
  // it.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0 ||
      value > limit) {
    return false;
  }
  *out = value;
  return true;
}

}  // namespace

std::optional<DevicePeerOptions> ParseDevicePeerOptions(const std::vector<std::string>& arguments,
                                                        std::string* error) {
  DevicePeerOptions o;
  bool haveAddress = false;
  using Setter = std::function<bool(const std::string&)>;
  const std::map<std::string, Setter> valued = {
      {"--address", [&](const std::string& v) { return haveAddress = ParseAddress(v, &o.address); }},
      {"--mcast-base", [&](const std::string& v) { return ParseAddress(v, &o.multicastBase); }},
      {"--streams", [&](const std::string& v) { return ParseCount(v, 8, &o.streams); }},
      {"--receive", [&](const std::string& v) { return ParseCount(v, 8, &o.receive); }},
      {"--rate",
       [&](const std::string& v) {
         // The rate is stored before it is compared; a refused 44100 never reaches the caller, as
         // the whole result is dropped.
         return ParseCount(v, 96000, &o.sampleRate) && (o.sampleRate == 48000 || o.sampleRate == 96000);
       }},
      {"--seconds", [&](const std::string& v) { return ParseReal(v, 86400, &o.seconds); }},
      {"--drop", [&](const std::string& v) { return ParseReal(v, 100, &o.dropPercent); }},
      {"--reorder", [&](const std::string& v) { return ParseReal(v, 100, &o.reorderPercent); }},
      {"--seed", [&](const std::string& v) { return ParseCount(v, 0xFFFFFFFFu, &o.seed); }},
      {"--sap-interval",
       [&](const std::string& v) {
         return ParseReal(v, 300, &o.sapIntervalSeconds) && o.sapIntervalSeconds > 0;
       }},
      {"--name", [&](const std::string& v) { return !v.empty() && v.size() <= 64 && (o.name = v, true); }},
      {"--wav", [&](const std::string& v) { return !v.empty() && (o.wavPath = v, true); }},
      {"--ssrc", [&](const std::string& v) { return ParseCount(v, 0xFFFFFFFFu, &o.ssrc); }},
      {"--first-sequence", [&](const std::string& v) { return ParseCount(v, 0xFFFF, &o.firstSequence); }},
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--progress") {
      o.progress = true;
      continue;
    }
    const auto setter = valued.find(argument);
    if (setter == valued.end()) {
      *error = "unknown argument \"" + argument + "\"";
      return std::nullopt;
    }
    // The end test comes first, so the value is read only when there is one.
    if (i + 1 == arguments.size() || !setter->second(arguments[i + 1])) {
      *error = "bad or missing value for " + argument;
      return std::nullopt;
    }
    ++i;
  }
  if (!haveAddress) {
    *error = "--address is required";
    return std::nullopt;
  }
  if (!o.wavPath.empty() && o.receive == 0) {
    *error = "--wav needs --receive";
    return std::nullopt;
  }
  return o;
}

}  // namespace kemvo::peers
