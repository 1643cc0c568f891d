#pragma once
// The agent log as a test reads it: each line's level and message, without the
// time stamp and the source position.

#include <algorithm>
#include <string>
#include <vector>

#include "TestFiles.h"

namespace kemvo::testing {

// "[time] [LEVEL] [file:line] message" becomes "LEVEL message". A line of
// another form is kept whole, so that a test sees it.
inline std::vector<std::string> LogMessages(const std::string& path) {
  std::vector<std::string> messages;
  const auto lines = platform::testing::CrLfLines(platform::testing::ReadBytes(path));
  if (!lines) return {"(the log is not made of CR LF lines)"};
  for (const std::string& line : *lines) {
    const auto levelStart = line.find("] [");
    const auto levelEnd = levelStart == std::string::npos ? levelStart : line.find("] [", levelStart + 3);
    const auto sourceEnd = levelEnd == std::string::npos ? levelEnd : line.find("] ", levelEnd + 3);
    if (sourceEnd == std::string::npos) {
      messages.push_back(line);
      continue;
    }
    messages.push_back(line.substr(levelStart + 3, levelEnd - levelStart - 3) + " " +
                       line.substr(sourceEnd + 2));
  }
  return messages;
}

inline int CountOf(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<int>(std::count(messages.begin(), messages.end(), message));
}

// Where message first appears; messages.size() when it does not.
inline std::size_t IndexOf(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<std::size_t>(std::find(messages.begin(), messages.end(), message) - messages.begin());
}

}  // namespace kemvo::testing
