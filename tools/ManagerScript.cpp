/*
 * Turns the command line into a ManagerScript in one pass from left to right. Connection settings
 * overwrite their defaults wherever they stand, while commands and waits are appended as steps, so
 * their order on the command line is the order of the run. Options without a value are dealt with
 * first; the others take the argument after them. The first argument that does not fit ends the
 * parse with the reason in error, before anything has been sent.
 */
#include "ManagerScript.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace kemvo::peers {

namespace {

using nlohmann::json;

bool IsAddress(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The number must fill the whole text, so "5s" is refused. from_chars also reads "inf" and "nan",
// which the finite check turns away; one day, 86400, is still accepted.
std::optional<double> Seconds(const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0 ||
      value > 86400) {
    return std::nullopt;
  }
  return value;
}

// Wraps argument in an object with key as its one member: "samplerate" with "48k" gives
// {"samplerate":"48k"}. A reply is expected under the same key; without one replyKey stays empty
// and the sender does not wait.
ManagerStep Command(const std::string& key, json argument, bool replied) {
  return ManagerStep{ManagerStep::Kind::Send, json{{key, std::move(argument)}}.dump(), replied ? key : "", 0};
}

// The step of a valued option; nothing when the value does not fit it.
std::optional<ManagerStep> ValuedStep(const std::string& option, const std::string& value) {
  if (option == "--name") return Command("modelid", json{{"name", value}}, false);
  if (option == "--claim") {
    if (!IsAddress(value)) return std::nullopt;
    return Command("role", json{{"network_role", "owned"}, {"multicast_address_base", value}}, true);
  }
  if (option == "--samplerate") {
    if (value != "48k" && value != "96k") return std::nullopt;
    return Command("samplerate", value, true);
  }
  if (option == "--channels") {
    int channels = 0;
    // from_chars stops at the first character that is no digit, so end must be compared as well:
    // "8x" would otherwise pass as 8.
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), channels);
    if (error != std::errc() || end != value.data() + value.size() || channels < 0) return std::nullopt;
    return Command("channels", channels, true);
  }
  if (option == "--send") {
    // Sending adds the newline that ends the line, so one inside the text would make two messages
    // of a single step. The text is not checked to be JSON.
    if (value.empty() || value.find('\n') != std::string::npos) return std::nullopt;
    return ManagerStep{ManagerStep::Kind::Send, value, "", 0};
  }
  if (option == "--wait") {
    const auto seconds = Seconds(value);
    if (!seconds) return std::nullopt;
    return ManagerStep{ManagerStep::Kind::Wait, "", "", *seconds};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ManagerScript> ParseManagerScript(const std::vector<std::string>& arguments,
                                                std::string* error) {
  ManagerScript script;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "--release") {
      script.steps.push_back(Command("role", json{{"network_role", "free"}}, true));
      continue;
    }
    if (option == "--await-usr1") {
      script.steps.push_back(ManagerStep{ManagerStep::Kind::AwaitSignal, "", "", 0});
      continue;
    }
    if (option == "--hold") {
      script.hold = true;
      continue;
    }
    // The options without a value were handled above, so whatever stands last here lacks its value
    // or is unknown.
    if (i + 1 == arguments.size()) {
      *error = "unknown argument or missing value: \"" + option + "\"";
      return std::nullopt;
    }
    // The next argument is consumed whatever it looks like: "--name --hold" sets the name "--hold"
    // and does not set hold.
    const std::string& value = arguments[++i];
    bool ok = true;
    if (option == "--agent") {
      // The comma expression assigns only after the address has passed and then yields true, so ok
      // carries the result of the check.
      ok = IsAddress(value) && (script.agent = value, true);
    } else if (option == "--bind") {
      ok = IsAddress(value) && (script.bindAddress = value, true);
    } else if (option == "--port") {
      // The port is parsed straight into the script; a number out of range, such as 70000, is
      // dropped with the whole script below.
      const auto [end, e] = std::from_chars(value.data(), value.data() + value.size(), script.port);
      ok = e == std::errc() && end == value.data() + value.size() && script.port > 0 && script.port < 65536;
    } else if (option == "--connect-timeout") {
      const auto seconds = Seconds(value);
      ok = seconds.has_value() && (script.connectSeconds = *seconds, true);
    } else if (auto step = ValuedStep(option, value)) {
      script.steps.push_back(std::move(*step));
    } else {
      ok = false;
    }
    if (!ok) {
      *error = "bad value \"" + value + "\" for " + option;
      return std::nullopt;
    }
  }
  return script;
}

}  // namespace kemvo::peers
